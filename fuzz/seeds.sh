#!/usr/bin/env bash
# Writes the seed corpora of the library's and the flag parser's fuzz
# targets: fuzz/corpus/wa_event/ (one waproto.Event each, from the text
# format below), fuzz/corpus/wa_history/ (one waproto.HistorySync each),
# fuzz/corpus/wa_frame/ (a stream of length-prefixed
# waproto.ServerFrames each) and fuzz/corpus/flags/ (arguments separated by
# NUL bytes). Run it after changing the wire schema; it replaces those
# folders.
set -euo pipefail
cd "$(dirname "$0")/.."

encode() {  # encode MESSAGE: text format on stdin, binary on stdout
  protoc --proto_path=. --encode="ferrylink.waproto.$1" whatsapp/proto/wire.proto
}

# frame TEXT: one length-prefixed ServerFrame on stdout.
frame() {
  local body
  body=$(mktemp)
  printf '%s' "$1" | encode ServerFrame >"$body"
  python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.buffer.write(n.to_bytes(4, "big"))' "$(stat -c %s "$body")"
  cat "$body"
  rm -f "$body"
}

event() {  # event NAME TEXT
  printf '%s' "$2" | encode Event >"fuzz/corpus/wa_event/$1"
}

history() {  # history NAME TEXT
  printf '%s' "$2" | protoc --proto_path=. --encode=ferrylink.waproto.HistorySync whatsapp/proto/history.proto \
    >"fuzz/corpus/wa_history/$1"
}

rm -rf fuzz/corpus/wa_event fuzz/corpus/wa_history fuzz/corpus/wa_frame fuzz/corpus/flags
mkdir -p fuzz/corpus/wa_event fuzz/corpus/wa_history fuzz/corpus/wa_frame fuzz/corpus/flags

history bootstrap 'sync_type: INITIAL_BOOTSTRAP chunk_order: 1 progress: 10
  conversations { id: "15550000002@s.whatsapp.net" unread_count: 2 archived: true mute_end_time: 1700000000000
  messages { message { key { remote_jid: "15550000002@s.whatsapp.net" id: "P1" } message { conversation: "hi" }
  message_timestamp: 1690000000 } }
  messages { message { key { id: "P2" from_me: true } message { extended_text_message { text: "hello" } }
  message_timestamp: 1690000060 } } }
  conversations { id: "200000000000001@lid" messages { message { key { id: "L1" }
  message { image_message { caption: "look" } } message_timestamp: 1690000120 } } }'
history group 'sync_type: RECENT chunk_order: 2 progress: 50
  conversations { id: "120363000000000001@g.us" name: "Crew" messages { message { key { id: "G1"
  participant: "200000000000001@lid" } message { poll_creation_message_v3 { name: "Saturday?" } }
  message_timestamp: 1690000000 reactions { key { id: "R1" from_me: true } text: "+1" sender_timestamp_ms: 1690000001000 } } }
  messages { message { key { id: "G2" participant: "15550000003@s.whatsapp.net" } message_stub_type: 27
  message_stub_parameters: "15550000004@s.whatsapp.net" message_timestamp: 1690000100 } } }
  conversations { id: "status@broadcast" messages { message { key { id: "S1" } message { conversation: "x" } } } }
  conversations { id: "not an id" messages { message { key { id: "X1" } } } }'
history edges 'sync_type: FULL chunk_order: 3 progress: 100
  conversations { id: "15550000005@s.whatsapp.net" messages { message { key { id: "E1" }
  message { protocol_message { type: MESSAGE_EDIT key { id: "P1" } edited_message { conversation: "new" } } }
  message_timestamp: 18446744073709551615 } }
  messages { message { key { id: "E2" } message { ephemeral_message { message { conversation: "psst" } } }
  message_timestamp: 9223372036854775807 } } }'

event message 'message { info { chat: "15550000002@s.whatsapp.net" sender: "15550000002:3@s.whatsapp.net"
  sender_alt: "900002@lid" id: "M1" timestamp_ms: 1700000000000 push_name: "Bob" verified_business_name: "Bob Co" }
  message { conversation: "hi" } }'
event wrapped 'message { info { chat: "120363000000000001@g.us" sender: "15550000002@s.whatsapp.net" id: "M2"
  is_group: true } message { device_sent_message { destination_jid: "x@s.whatsapp.net" message {
  ephemeral_message { message { view_once_message_v2 { message { image_message { caption: "look" } } } } } } } } }'
event edit 'message { info { chat: "15550000002@s.whatsapp.net" sender: "15550000002@s.whatsapp.net" id: "M3" }
  message { edited_message { message { protocol_message { key { remote_jid: "15550000002@s.whatsapp.net" id: "M1" }
  type: MESSAGE_EDIT edited_message { conversation: "new" } } } } } }'
event history 'history_sync { data { sync_type: FULL chunk_order: 2 progress: 40
  conversations { id: "120363000000000001@g.us" name: "Crew" messages { message { key { remote_jid: "120363000000000001@g.us"
  id: "H1" participant: "15550000002@s.whatsapp.net" } message { conversation: "old" } message_timestamp: 1690000000 }
  msg_order_id: 1 } messages { message { key { id: "H2" from_me: true } message_stub_type: 1 } } }
  conversations { id: "900002@lid" pn_jid: "15550000002@s.whatsapp.net" messages { message { key { id: "H3" }
  message { reaction_message { text: "ok" } } reactions { key { id: "R1" } text: "ok" } } } }
  pushnames { id: "15550000002@s.whatsapp.net" pushname: "Bob" }
  phone_number_to_lid_mappings { pn_jid: "15550000003@s.whatsapp.net" lid_jid: "900003@lid" } } }'
event archive 'app_state { index: "archive" index: "15550000002@s.whatsapp.net" value { timestamp: 1700000000000
  archive_chat_action { archived: true message_range { last_message_timestamp: 1700000000
  messages { key { id: "M1" } timestamp: 1700000000 } } } } }'
event mute 'app_state { index: "mute" index: "120363000000000001@g.us" value { mute_action { muted: true
  mute_end_timestamp: 1700000000000 } } full_sync: true }'
event read 'app_state { index: "markChatAsRead" index: "900002@lid" value { mark_chat_as_read_action { read: true } } }'
event clear 'app_state { index: "clearChat" index: "15550000002@s.whatsapp.net" index: "1" index: "0"
  value { clear_chat_action { message_range { last_system_message_timestamp: 1700000000 } } } }'
event delete_chat 'app_state { index: "deleteChat" index: "15550000002@s.whatsapp.net" index: "1"
  value { delete_chat_action { } } }'
event delete_for_me 'app_state { index: "deleteMessageForMe" index: "120363000000000001@g.us" index: "M1" index: "0"
  index: "15550000002@s.whatsapp.net" value { delete_message_for_me_action { message_timestamp: 1700000000 } } }'
event contact 'app_state { index: "contact" index: "15550000002@s.whatsapp.net" value { contact_action {
  full_name: "Bob Stone" first_name: "Bob" lid_jid: "900002@lid" } } }'
event push_name 'push_name { jid: "15550000002:2@s.whatsapp.net" push_name: "Bob" }'
event group_info 'group_info { jid: "120363000000000001@g.us" name: "Crew" timestamp_ms: 1700000000000 }'
event joined_group 'joined_group { jid: "120363000000000002@g.us" name: "Club" }'
event receipt 'receipt { chat: "15550000002@s.whatsapp.net" message_ids: "M1" message_ids: "M2" type: "read" }'
event presence 'presence { from: "15550000002@s.whatsapp.net" unavailable: true last_seen_ms: 1700000000000 }'
event chat_presence 'chat_presence { chat: "15550000002@s.whatsapp.net" state: "composing" media: "audio" }'
event logged_out 'logged_out { reason: 409 on_connect: true }'
event ban 'temporary_ban { code: 101 expire_seconds: 3600 }'

{
  frame 'pair_ref { ref: "R1" ttl_ms: 60000 }'
  frame 'pair_event { kind: "success" device_jid: "15550000001:9@s.whatsapp.net" lid: "900001@lid"
    device_secret: "xyz" push_name: "Ann" }'
  frame 'connected { push_name: "Ann" }'
} >fuzz/corpus/wa_frame/pairing
{
  frame 'connected { }'
  frame 'seq: 1 event { message { info { chat: "15550000002@s.whatsapp.net" id: "M1" } message { conversation: "hi" } } }'
  frame 'seq: 2 event { app_state { index: "archive" index: "15550000002@s.whatsapp.net" } }'
  frame 'request_id: 3 send_message { id: "S1" server_timestamp_ms: 1700000001000 }'
  frame 'request_id: 4 error { code: 404 text: "chat not found" }'
  frame 'event { logged_out { reason: 401 } }'
} >fuzz/corpus/wa_frame/session
{
  frame 'connect_failure { reason: 503 message: "service unavailable" }'
  printf '\x7f\x00\x00\x00'
} >fuzz/corpus/wa_frame/refused_then_oversized
{
  frame 'connected { }'
  printf '\x00\x00\x00\x03\xff\xff\xff'
} >fuzz/corpus/wa_frame/malformed

args() {  # args NAME ARG...: the arguments joined by NUL bytes
  local name=$1
  shift
  local first=1
  for a in "$@"; do
    ((first)) || printf '\0'
    first=0
    printf '%s' "$a"
  done >"fuzz/corpus/flags/$name"
}
args value_then_args -limit 5 -v chats
args equals_and_end --timeout=1h30m -ratio=0x1p-2 -- -x
args prefixes -limit=0x_ff -v=false -log-level debug
args out_of_range -limit=99999999999999999999
args help -help
args bad_syntax ---x
args float_overflow -ratio=1e400 -timeout=-1.5h
args needs_argument -log-level
