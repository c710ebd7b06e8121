/*
 * Turns one decoded service frame event into the typed event that handlers receive. The set body
 * field picks the conversion: messages and app-state changes go to their own functions, the rest
 * are built in place. Ids are parsed before an event is built from them, and a failed parse
 * returns an error naming the kind of event instead of a partly filled one. No state is kept
 * between calls, so each result depends on its input alone.
 */
#include "whatsapp/wire_event.h"

#include <chrono>

#include "whatsapp/appstate.h"
#include "whatsapp/message.h"

namespace ferrylink::whatsapp {

namespace {

// Parses an id that may be absent ("" gives the empty JID).
base::Result<JID> OptionalJID(const std::string& text) {
  // Checked here so that an absent id counts as success; a non-empty malformed id still fails in
  // ParseJID.
  if (text.empty()) return JID{};
  return ParseJID(text);
}

// Takes the event by mutable reference because the content is moved out at the end. The checks
// come first, so a rejected message still has its content in `ev`.
base::Result<Event> MessageFromWire(waproto::MessageEvent& ev) {
  const waproto::MessageInfo& in = ev.info();
  events::Message msg;
  events::MessageInfo& info = msg.info;
  auto chat = ParseJID(in.chat());
  if (!chat) return base::Fail(base::Error::Wrap("message " + in.id(), chat.error()));
  auto sender = OptionalJID(in.sender());
  if (!sender) return base::Fail(base::Error::Wrap("message " + in.id(), sender.error()));
  auto alt = OptionalJID(in.sender_alt());
  if (!alt) return base::Fail(base::Error::Wrap("message " + in.id(), alt.error()));
  if (in.id().empty()) return base::Fail(base::Error::New("message without id"));
  info.chat = *chat;
  info.sender = sender->ToNonAD();
  info.sender_alt = alt->ToNonAD();
  info.is_from_me = in.from_me();
  // Either sign is enough: a chat on kGroupServer counts as a group even when the wire flag is
  // false.
  info.is_group = in.is_group() || chat->server == kGroupServer;
  info.id = in.id();
  info.timestamp = base::FromUnixMillis(in.timestamp_ms());
  info.push_name = in.push_name();
  info.verified_business_name = in.verified_business_name();
  // Without a message body, `content` keeps its default and the event is still returned.
  if (ev.has_message()) msg.content = UnwrapMessage(std::move(*ev.mutable_message()));
  return msg;
}

}  // namespace

// Consumes `ev`: after success, its message content or history data has been moved from and must
// not be read again.
base::Result<Event> EventFromWire(waproto::Event&& ev) {
  using B = waproto::Event;
  switch (ev.body_case()) {
    case B::kMessage:
      return MessageFromWire(*ev.mutable_message());
    case B::kHistorySync:
      return events::HistorySync{std::move(*ev.mutable_history_sync()->mutable_data())};
    case B::kAppState:
      return AppStateEventFromWire(ev.app_state());
    case B::kPushName: {
      auto jid = ParseJID(ev.push_name().jid());
      if (!jid) return base::Fail(base::Error::Wrap("push name", jid.error()));
      return events::PushName{jid->ToNonAD(), ev.push_name().push_name()};
    }
    case B::kGroupInfo: {
      const waproto::GroupInfoEvent& g = ev.group_info();
      auto jid = ParseJID(g.jid());
      if (!jid) return base::Fail(base::Error::Wrap("group info", jid.error()));
      events::GroupInfo out{.jid = *jid};
      if (g.has_name()) out.name = g.name();
      // Zero means no time was given; converting it would yield 1 January 1970.
      if (g.timestamp_ms() != 0) out.timestamp = base::FromUnixMillis(g.timestamp_ms());
      return out;
    }
    case B::kJoinedGroup: {
      auto jid = ParseJID(ev.joined_group().jid());
      if (!jid) return base::Fail(base::Error::Wrap("joined group", jid.error()));
      return events::JoinedGroup{*jid, ev.joined_group().name()};
    }
    case B::kReceipt: {
      const waproto::ReceiptEvent& r = ev.receipt();
      auto chat = ParseJID(r.chat());
      auto sender = OptionalJID(r.sender());
      // If both ids fail, the chat's error is reported; the sender's is read only when the chat
      // parsed.
      if (!chat || !sender) return base::Fail(base::Error::Wrap("receipt", chat ? sender.error() : chat.error()));
      return events::Receipt{*chat,
                             *sender,
                             {r.message_ids().begin(), r.message_ids().end()},
                             r.type(),
                             base::FromUnixMillis(r.timestamp_ms())};
    }
    case B::kPresence: {
      const waproto::PresenceEvent& p = ev.presence();
      auto from = ParseJID(p.from());
      if (!from) return base::Fail(base::Error::Wrap("presence", from.error()));
      events::Presence out{.from = *from, .unavailable = p.unavailable()};
      if (p.last_seen_ms() != 0) out.last_seen = base::FromUnixMillis(p.last_seen_ms());
      return out;
    }
    case B::kChatPresence: {
      const waproto::ChatPresenceEvent& p = ev.chat_presence();
      auto chat = ParseJID(p.chat());
      auto sender = OptionalJID(p.sender());
      if (!chat || !sender) return base::Fail(base::Error::Wrap("chat presence", chat ? sender.error() : chat.error()));
      return events::ChatPresence{*chat, *sender, p.state(), p.media()};
    }
    case B::kLoggedOut:
      return events::LoggedOut{ev.logged_out().on_connect(), ev.logged_out().reason()};
    case B::kTemporaryBan:
      // The wire value is a length of time, not a date: 3600 becomes one hour.
      return events::TemporaryBan{ev.temporary_ban().code(), std::chrono::seconds(ev.temporary_ban().expire_seconds())};
    case B::kStreamReplaced:
      return events::StreamReplaced{};
    case B::kClientOutdated:
      return events::ClientOutdated{};
    // Protobuf also reports this case when the sender set a body field this schema lacks, so such
    // events end in the error below.
    case B::BODY_NOT_SET:
      break;
  }
  return base::Fail(base::Error::New("event without a known body"));
}

}  // namespace ferrylink::whatsapp
