/*
 * Plays the user's phone: each operation checks its arguments, changes the account and returns the
 * event for the linked devices. Messages of every kind meet in Deliver; edits, revocations and
 * reactions first work out the key of their target, and a message sent by a linked device enters
 * as one from the user. Chat actions find an existing chat, change it and wrap the result as an
 * app state change, while ApplyMutation takes such a change from a device. Checks come before
 * changes, so a refused call leaves the account as it was. The time is passed in by the caller.
 */
#include "sim/phone.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/base/quote.h"

namespace ferrylink::sim {

namespace {

base::Error Bad(std::string_view what, std::string_view value, std::string_view why) {
  return base::Error::New(fmt::format("{} {}: {}", what, base::Quote(value), why));
}

// Ids the phone accepts for a chat or a person: "user@server" with both parts.
bool ValidId(std::string_view id) {
  auto j = whatsapp::ParseJID(id);
  return j && !j->user.empty();
}

// The caller's time if given, otherwise `now`, in Unix milliseconds.
std::int64_t Millis(std::optional<base::Instant> t, base::Instant now) { return base::UnixMillis(t.value_or(now)); }

// Matches by id alone and returns the first hit. The pointer goes stale once the chat's message
// list grows or shrinks.
waproto::WebMessageInfo* FindMessage(Chat& c, std::string_view id) {
  for (auto& m : c.messages) {
    if (m.key().id() == id) return &m;
  }
  return nullptr;
}

// Looks in the key first, then in the message itself. For messages stored by Deliver the result is
// empty in one-to-one chats and for the user's own messages, where the key's other fields already
// tell the author.
std::string AuthorOf(const waproto::WebMessageInfo& m) {
  return m.key().participant().empty() ? m.participant() : m.key().participant();
}

// A chat's mute end after a mute change: 0 unmuted, UINT64_MAX muted for
// good (an end of 0 or less), otherwise the end as given.
std::uint64_t MuteEnd(bool muted, std::int64_t end) {
  if (!muted) return 0;
  return end <= 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(end);
}

// A chat's unread count after it is marked read or unread: an unread chat
// counts at least one.
std::uint32_t UnreadAfter(bool read, std::uint32_t unread) { return read ? 0 : std::max<std::uint32_t>(unread, 1); }

// Puts the content inside the named wrapper; `chat` matters only for device_sent, which names the
// destination. An unknown name would yield an empty message, so Deliver checks the name first, and
// a new wrapper must be added here and to the list there.
waproto::Message Wrap(const waproto::Message& m, std::string_view wrap, const std::string& chat) {
  if (wrap.empty()) return m;
  waproto::Message outer;
  if (wrap == "ephemeral") *outer.mutable_ephemeral_message()->mutable_message() = m;
  if (wrap == "view_once") *outer.mutable_view_once_message()->mutable_message() = m;
  if (wrap == "view_once_v2") *outer.mutable_view_once_message_v2()->mutable_message() = m;
  if (wrap == "edited") *outer.mutable_edited_message()->mutable_message() = m;
  if (wrap == "device_sent") {
    outer.mutable_device_sent_message()->set_destination_jid(chat);
    *outer.mutable_device_sent_message()->mutable_message() = m;
  }
  return outer;
}

}  // namespace

// Follows the wrappers inwards, so device_sent around ephemeral around a text gives the text. At
// most eight layers are opened; what lies deeper comes back still wrapped. The result refers into
// `m`, which must outlive it.
const waproto::Message& Unwrapped(const waproto::Message& m) {
  const waproto::Message* cur = &m;
  for (int depth = 0; depth < 8; ++depth) {
    if (cur->has_device_sent_message()) {
      cur = &cur->device_sent_message().message();
    } else if (cur->has_ephemeral_message()) {
      cur = &cur->ephemeral_message().message();
    } else if (cur->has_view_once_message()) {
      cur = &cur->view_once_message().message();
    } else if (cur->has_view_once_message_v2()) {
      cur = &cur->view_once_message_v2().message();
    } else if (cur->has_edited_message()) {
      cur = &cur->edited_message().message();
    } else {
      break;
    }
  }
  return *cur;
}

// Judges the innermost content, so an image inside a view-once wrapper is still "media". Edits and
// revocations are "protocol", and content without a rule, including an empty message, is "other".
std::string ContentType(const waproto::Message& wrapped) {
  const waproto::Message& m = Unwrapped(wrapped);
  if (m.has_conversation() || m.has_extended_text_message()) return "text";
  if (m.has_reaction_message()) return "reaction";
  if (m.has_poll_creation_message() || m.has_poll_creation_message_v2() || m.has_poll_creation_message_v3()) {
    return "poll";
  }
  if (m.has_image_message() || m.has_video_message() || m.has_ptv_message() || m.has_document_message() ||
      m.has_audio_message() || m.has_sticker_message() || m.has_contact_message() || m.has_contacts_array_message() ||
      m.has_location_message() || m.has_live_location_message()) {
    return "media";
  }
  if (m.has_protocol_message()) return "protocol";
  return "other";
}

// The number is padded to 16 hex digits, so ids from one side have a fixed length: 255 for a
// received message gives 3A00000000000000FF.
std::string Phone::NewId(bool from_me) { return fmt::format("{}{:016X}", from_me ? "3EB0" : "3A", rng_()); }

// Works in three stages: settle the chat, sender, id and names; apply the content to the stored
// chat; build the event. The event carries the full message even where the phone only folded it
// into another one, since each linked device applies it for itself.
base::Result<waproto::Event> Phone::Deliver(MessageArgs a, base::Instant now) {
  if (!ValidId(a.chat)) return base::Fail(Bad("chat", a.chat, "want an id such as \"15550100001@s.whatsapp.net\""));
  static constexpr std::string_view kWraps[] = {"", "ephemeral", "view_once", "view_once_v2", "edited", "device_sent"};
  if (std::find(std::begin(kWraps), std::end(kWraps), a.wrap) == std::end(kWraps)) {
    return base::Fail(Bad("wrap", a.wrap, "want ephemeral, view_once, view_once_v2, edited or device_sent"));
  }
  // Measures the serialised size, so a message with an empty but present part, such as an image
  // without fields, still counts as content.
  if (a.message.ByteSizeLong() == 0) return base::Fail(base::Error::New("message: no content"));
  std::string chat_id = BareJid(a.chat);
  bool group = IsGroupJid(chat_id);
  std::string sender;
  // A given sender is ignored for the user's own messages.
  if (a.from_me) {
    sender = account_.jid;
  } else if (!a.sender.empty()) {
    if (!ValidId(a.sender)) return base::Fail(Bad("sender", a.sender, "want an id"));
    sender = BareJid(a.sender);
  } else if (group) {
    const Group* g = account_.FindGroup(chat_id);
    // The empty iterator only fills the other branch of the expression; the null test below comes
    // first, so it is never compared. The user is skipped under both ids, so the default sender is
    // the first other participant.
    auto it = g == nullptr ? std::vector<std::string>::const_iterator()
                           : std::find_if(g->participants.begin(), g->participants.end(),
                                          [&](const std::string& p) { return p != account_.jid && p != account_.lid; });
    if (g == nullptr || it == g->participants.end()) {
      return base::Fail(Bad("chat", chat_id, "a message in this group needs a \"sender\""));
    }
    sender = *it;
  } else {
    // In a one-to-one chat the other person and the chat share one id.
    sender = chat_id;
  }
  // Made only after the checks, so a refused call does not use up a random number.
  if (a.id.empty()) a.id = NewId(a.from_me);
  base::Instant time = a.time.value_or(now);
  const Contact* contact = account_.FindContact(sender);
  // A name given by the caller wins; then comes the account's own or the contact's, and for an
  // unknown contact an empty one.
  if (a.push_name.empty()) a.push_name = a.from_me ? account_.push_name : (contact ? contact->push_name : "");
  waproto::Message content = Wrap(a.message, a.wrap, chat_id);

  // Nothing below can refuse the message; from here on the account changes.
  Chat& chat = account_.ChatFor(chat_id);
  // The effect depends on the unwrapped content, while the stored record keeps its wrapper. This
  // refers into `content`, which may be moved away only after its last use.
  const waproto::Message& inner = Unwrapped(content);
  waproto::WebMessageInfo stored;
  stored.mutable_key()->set_remote_jid(chat_id);
  stored.mutable_key()->set_from_me(a.from_me);
  stored.mutable_key()->set_id(a.id);
  // Only messages of others in a group name a participant; reactions and target keys follow the
  // same rule.
  if (group && !a.from_me) stored.mutable_key()->set_participant(sender);
  *stored.mutable_message() = content;
  // The history counts in seconds, the event below in milliseconds.
  stored.set_message_timestamp(static_cast<std::uint64_t>(base::UnixSeconds(time)));
  stored.set_push_name(a.push_name);

  // The phone keeps the effect as well as the record: an edited message
  // shows its new content, a revoked one becomes a stub, a reaction is kept
  // with the message it is about.
  bool keep = true;
  if (inner.has_protocol_message()) {
    const auto& p = inner.protocol_message();
    // With an unknown target only the record is kept. Either way the unread count stays as it is.
    if (auto* target = FindMessage(chat, p.key().id())) {
      if (p.type() == waproto::ProtocolMessage::MESSAGE_EDIT) *target->mutable_message() = p.edited_message();
      // An unset type reads as the enum's default value, so has_type makes sure that a revocation
      // was really asked for.
      if (p.has_type() && p.type() == waproto::ProtocolMessage::REVOKE) {
        target->clear_message();
        target->set_message_stub_type(1);
      }
    }
  } else if (inner.has_reaction_message()) {
    const auto& r = inner.reaction_message();
    if (auto* target = FindMessage(chat, r.key().id())) {
      // A reaction to a known message lives with that message alone; one to an unknown message
      // falls through and is stored as a record of its own.
      keep = false;
      auto* list = target->mutable_reactions();
      // Runs backwards so that a deletion does not shift the entries still to be visited.
      for (int i = list->size() - 1; i >= 0; --i) {
        const auto& k = list->Get(i).key();
        // One reaction per person: in one-to-one chats the key names nobody.
        if (k.from_me() == a.from_me && (a.from_me || k.participant() == (group ? sender : ""))) {
          list->DeleteSubrange(i, 1);
        }
      }
      // An empty text takes the reaction back: the old one is gone by now and none is added.
      if (!r.text().empty()) {
        // The key is that of the reaction, not of its target, and so tells who reacted. The loop
        // above depends on this to find a person's earlier reaction.
        auto* nr = target->add_reactions();
        *nr->mutable_key() = stored.key();
        nr->mutable_key()->set_participant(group && !a.from_me ? sender : "");
        nr->set_text(r.text());
        nr->set_sender_timestamp_ms(base::UnixMillis(time));
      }
    }
  } else if (a.from_me) {
    // Writing in a chat counts as having read it.
    chat.unread_count = 0;
  } else {
    chat.unread_count++;
  }
  // Comes after the last use of the target pointers, since growing the list can move the messages.
  if (keep) chat.messages.push_back(std::move(stored));

  waproto::Event ev;
  auto* me = ev.mutable_message();
  auto* info = me->mutable_info();
  info->set_chat(chat_id);
  info->set_sender(sender);
  info->set_sender_alt(account_.AltOf(sender));
  info->set_from_me(a.from_me);
  info->set_is_group(group);
  info->set_id(a.id);
  info->set_timestamp_ms(base::UnixMillis(time));
  info->set_push_name(a.push_name);
  // Describes the sender as a business, so it is left out for the user's own messages.
  if (contact != nullptr && !a.from_me) info->set_verified_business_name(contact->business_name);
  info->set_type(ContentType(content));
  *me->mutable_message() = std::move(content);
  return ev;
}

namespace {

// Fills the target key from the chat's history, or from the caller's fields.
base::Result<waproto::MessageKey> TargetKey(Chat* chat, const std::string& chat_id, const Phone::Target& t) {
  // The chat may be null and the message unknown; the id alone is required, and the rest then
  // comes from the caller or stays unset.
  if (t.id.empty()) return base::Fail(base::Error::New("target: missing message id"));
  waproto::MessageKey k;
  k.set_remote_jid(chat_id);
  k.set_id(t.id);
  waproto::WebMessageInfo* m = chat ? FindMessage(*chat, t.id) : nullptr;
  if (m != nullptr) {
    k.set_from_me(m->key().from_me());
    k.set_participant(AuthorOf(*m));
  }
  // The caller's fields override what the history says, which also allows a key that does not
  // match the stored message.
  if (t.from_me) k.set_from_me(*t.from_me);
  if (!t.sender.empty()) k.set_participant(t.sender);
  // Drops a participant, even one the caller gave, for the user's own messages and outside groups.
  if (k.from_me() || !IsGroupJid(chat_id)) k.clear_participant();
  return k;
}

}  // namespace

// Completes a reaction or protocol message with its target's key and delivers it. A message that
// is not a reaction is taken to be a protocol message. The chat id is not checked here: an unknown
// chat just gives no history to look in, and Deliver refuses a malformed id.
base::Result<waproto::Event> Phone::DeliverAbout(MessageArgs a, const Target& t, bool by_author, base::Instant now) {
  std::string chat_id = BareJid(a.chat);
  auto key = TargetKey(account_.FindChat(chat_id), chat_id, t);
  if (!key) return base::Fail(key.error());
  // An explicit sender is respected. Otherwise a change to the user's own message comes from the
  // user, and one to a group member's message from that member. In a one-to-one chat the
  // participant is empty, and Deliver then takes the chat's id as the sender.
  if (by_author && !a.from_me && a.sender.empty()) {
    a.from_me = key->from_me();
    a.sender = key->participant();
  }
  auto& m = a.message;
  *(m.has_reaction_message() ? m.mutable_reaction_message()->mutable_key()
                             : m.mutable_protocol_message()->mutable_key()) = *key;
  return Deliver(std::move(a), now);
}

base::Result<waproto::Event> Phone::ChangeTarget(MessageArgs a, const Target& t, waproto::ProtocolMessage::Type type,
                                                 std::optional<waproto::Message> edited, base::Instant now) {
  // Has to be tested here: the protocol message around the new content is never empty, so the
  // check in Deliver would not notice. A revocation passes no content at all and skips this.
  if (edited && edited->ByteSizeLong() == 0) return base::Fail(base::Error::New("message: no content"));
  waproto::Message m;
  auto* p = m.mutable_protocol_message();
  p->set_type(type);
  if (edited) *p->mutable_edited_message() = std::move(*edited);
  p->set_timestamp_ms(Millis(a.time, now));
  a.message = std::move(m);
  // Only the author edits or revokes: the change comes from whoever wrote the target.
  return DeliverAbout(std::move(a), t, /*by_author=*/true, now);
}

base::Result<waproto::Event> Phone::Edit(MessageArgs a, const Target& t, base::Instant now) {
  // Taken out first, because ChangeTarget overwrites `a.message` with the protocol message.
  waproto::Message edited = std::move(a.message);
  return ChangeTarget(std::move(a), t, waproto::ProtocolMessage::MESSAGE_EDIT, std::move(edited), now);
}

base::Result<waproto::Event> Phone::Revoke(MessageArgs a, const Target& t, base::Instant now) {
  return ChangeTarget(std::move(a), t, waproto::ProtocolMessage::REVOKE, std::nullopt, now);
}

base::Result<waproto::Event> Phone::React(MessageArgs a, const Target& t, const std::string& emoji, base::Instant now) {
  waproto::Message m;
  auto* r = m.mutable_reaction_message();
  r->set_text(emoji);
  r->set_sender_timestamp_ms(Millis(a.time, now));
  a.message = std::move(m);
  // Anyone may react, so the target's author is not made the sender; without an explicit one,
  // Deliver picks its default.
  return DeliverAbout(std::move(a), t, /*by_author=*/false, now);
}

// Chat actions refuse an unknown chat instead of creating it. The pointer is valid until the
// account's list of chats changes.
base::Result<Chat*> Phone::Existing(const std::string& chat) {
  Chat* c = account_.FindChat(BareJid(chat));
  if (c == nullptr) return base::Fail(Bad("chat", chat, "no such chat"));
  return c;
}

// Describes where the chat ends, walking from the newest message back to the first with visible
// content. For a text at 100, a notice at 110 and a reaction at 120, the reaction is skipped, 110
// becomes the last system time, and 100 the last message time with that text's key.
waproto::MessageRange Phone::RangeOf(const Chat& c) const {
  waproto::MessageRange r;
  for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it) {
    const waproto::Message& inner = Unwrapped(it->message());
    if (inner.has_protocol_message() || inner.has_reaction_message()) continue;  // not messages one sees
    // Without content it is a system notice or a revoked message. Only the newest of these is
    // noted, since a time already set is not replaced.
    if (!it->has_message()) {
      if (r.last_system_message_timestamp() == 0) {
        r.set_last_system_message_timestamp(static_cast<std::int64_t>(it->message_timestamp()));
      }
      continue;
    }
    r.set_last_message_timestamp(static_cast<std::int64_t>(it->message_timestamp()));
    auto* k = r.add_messages();
    *k->mutable_key() = it->key();
    k->set_timestamp(static_cast<std::int64_t>(it->message_timestamp()));
    break;
  }
  return r;
}

// Builds the event all chat actions return: the index says what is changed and where, the value
// how. A timestamp already in the value is overwritten.
base::Result<waproto::Event> Phone::AppState(std::vector<std::string> index, waproto::SyncActionValue value,
                                             std::optional<base::Instant> time, base::Instant now) {
  waproto::Event ev;
  auto* as = ev.mutable_app_state();
  for (auto& i : index) as->add_index(std::move(i));
  value.set_timestamp(Millis(time, now));
  *as->mutable_value() = std::move(value);
  return ev;
}

base::Result<waproto::Event> Phone::Archive(const ChatAction& a, bool archived, base::Instant now) {
  auto c = Existing(a.chat);
  if (!c) return base::Fail(c.error());
  (*c)->archived = archived;
  waproto::SyncActionValue v;
  // The flag is set even when it is false, so the event for unarchiving still carries an archive
  // action.
  v.mutable_archive_chat_action()->set_archived(archived);
  *v.mutable_archive_chat_action()->mutable_message_range() = RangeOf(**c);
  return AppState({"archive", (*c)->id}, std::move(v), a.time, now);
}

base::Result<waproto::Event> Phone::Mute(const ChatAction& a, bool muted, std::int64_t end, base::Instant now) {
  auto c = Existing(a.chat);
  if (!c) return base::Fail(c.error());
  (*c)->mute_end_time = MuteEnd(muted, end);
  waproto::SyncActionValue v;
  v.mutable_mute_action()->set_muted(muted);
  // The event keeps the end as given while the account holds the converted one: an end of -1 is
  // sent as -1 but stored as UINT64_MAX. An unmute sends no end.
  if (muted) v.mutable_mute_action()->set_mute_end_timestamp(end);
  return AppState({"mute", (*c)->id}, std::move(v), a.time, now);
}

base::Result<waproto::Event> Phone::MarkRead(const ChatAction& a, bool read, base::Instant now) {
  auto c = Existing(a.chat);
  if (!c) return base::Fail(c.error());
  (*c)->unread_count = UnreadAfter(read, (*c)->unread_count);
  waproto::SyncActionValue v;
  v.mutable_mark_chat_as_read_action()->set_read(read);
  *v.mutable_mark_chat_as_read_action()->mutable_message_range() = RangeOf(**c);
  return AppState({"markChatAsRead", (*c)->id}, std::move(v), a.time, now);
}

namespace {

// Without `last` the computed range stands. Otherwise it is replaced whole, message keys included:
// 1700000000 gives a range with only that time, and 0 gives an empty range, which the callers then
// leave out.
waproto::MessageRange Override(waproto::MessageRange r, std::optional<std::int64_t> last) {
  if (!last) return r;
  waproto::MessageRange o;
  if (*last != 0) o.set_last_message_timestamp(*last);
  return o;
}

}  // namespace

base::Result<waproto::Event> Phone::Clear(const ChatAction& a, std::optional<std::int64_t> last, base::Instant now) {
  auto c = Existing(a.chat);
  if (!c) return base::Fail(c.error());
  waproto::SyncActionValue v;
  // Computed before the messages are cleared below, as it describes the chat up to this point.
  auto range = Override(RangeOf(**c), last);
  if (range.ByteSizeLong() > 0) *v.mutable_clear_chat_action()->mutable_message_range() = range;
  // Creates the action even when no range was set, so the value still says that the chat was
  // cleared.
  v.mutable_clear_chat_action();
  (*c)->messages.clear();
  (*c)->unread_count = 0;
  return AppState({"clearChat", (*c)->id, "1", "0"}, std::move(v), a.time, now);
}

base::Result<waproto::Event> Phone::DeleteChat(const ChatAction& a, std::optional<std::int64_t> last,
                                               base::Instant now) {
  auto c = Existing(a.chat);
  if (!c) return base::Fail(c.error());
  waproto::SyncActionValue v;
  auto range = Override(RangeOf(**c), last);
  v.mutable_delete_chat_action();
  if (range.ByteSizeLong() > 0) *v.mutable_delete_chat_action()->mutable_message_range() = range;
  // Copied because `c` points into the list the next line erases from; it must not be used
  // afterwards.
  std::string id = (*c)->id;
  std::erase_if(account_.chats, [&](const Chat& x) { return x.id == id; });
  return AppState({"deleteChat", id, "1"}, std::move(v), a.time, now);
}

base::Result<waproto::Event> Phone::DeleteForMe(const ChatAction& a, const std::string& message_id, base::Instant now) {
  auto c = Existing(a.chat);
  if (!c) return base::Fail(c.error());
  auto& msgs = (*c)->messages;
  auto it = std::find_if(msgs.begin(), msgs.end(), [&](const auto& m) { return m.key().id() == message_id; });
  if (it == msgs.end()) return base::Fail(Bad("id", message_id, "no such message in " + (*c)->id));
  // Author, index and time are all taken from the message before it is erased, after which `it` is
  // invalid.
  std::string participant = AuthorOf(*it);
  // The index identifies the message by chat, id, direction and author. The author is "0" for the
  // user's own messages and where none is recorded, as in one-to-one chats.
  std::vector<std::string> index = {"deleteMessageForMe", (*c)->id, message_id, it->key().from_me() ? "1" : "0",
                                    participant.empty() || it->key().from_me() ? "0" : participant};
  waproto::SyncActionValue v;
  v.mutable_delete_message_for_me_action()->set_message_timestamp(static_cast<std::int64_t>(it->message_timestamp()));
  msgs.erase(it);
  return AppState(std::move(index), std::move(v), a.time, now);
}

base::Result<waproto::Event> Phone::RenameContact(const std::string& id, const std::string& full_name,
                                                  const std::string& first_name, const std::string& lid,
                                                  std::optional<base::Instant> time, base::Instant now) {
  std::string server = ServerOf(id);
  if (!ValidId(id) || (server != kDefaultUserServer && server != kHiddenUserServer)) {
    return base::Fail(Bad("jid", id, "want a phone-number or hidden-user id"));
  }
  if (!lid.empty() && ServerOf(lid) != kHiddenUserServer) return base::Fail(Bad("lid", lid, "want a hidden-user id"));
  std::string bare = BareJid(id);
  Contact& c = account_.ContactFor(bare);
  c.full_name = full_name;
  c.first_name = first_name;
  // Recorded only for a contact that has a phone-number id. An empty argument leaves a hidden-user
  // id learnt earlier in place.
  if (!lid.empty() && !c.jid.empty()) c.lid = lid;
  waproto::SyncActionValue v;
  auto* ca = v.mutable_contact_action();
  ca->set_full_name(full_name);
  ca->set_first_name(first_name);
  ca->set_lid_jid(lid);
  return AppState({"contact", bare}, std::move(v), time, now);
}

base::Result<waproto::Event> Phone::RenameGroup(const std::string& jid, const std::string& name,
                                                std::optional<base::Instant> time, base::Instant now) {
  Group* g = account_.FindGroup(jid);
  if (g == nullptr) return base::Fail(Bad("jid", jid, "no such group"));
  g->name = name;
  // A chat's own name takes precedence over the subject in the history, so an old one would hide
  // the new subject.
  if (Chat* c = account_.FindChat(jid)) c->name.clear();  // the subject now names it
  waproto::Event ev;
  auto* gi = ev.mutable_group_info();
  gi->set_jid(jid);
  gi->set_name(name);
  gi->set_timestamp_ms(Millis(time, now));
  return ev;
}

base::Result<waproto::Event> Phone::JoinGroup(const std::string& jid, const std::string& name,
                                              std::vector<std::string> participants) {
  if (!IsGroupJid(jid) || !ValidId(jid)) return base::Fail(Bad("jid", jid, "want a group id"));
  if (account_.FindGroup(jid) != nullptr) return base::Fail(Bad("jid", jid, "already a member"));
  // The user is put first when the caller left them out; a list that already has them keeps its
  // order.
  if (std::find(participants.begin(), participants.end(), account_.jid) == participants.end()) {
    participants.insert(participants.begin(), account_.jid);
  }
  account_.groups.push_back(Group{jid, name, std::move(participants)});
  // Called for its effect on the account alone, so that the group has a chat before its first
  // message.
  account_.ChatFor(jid);
  waproto::Event ev;
  ev.mutable_joined_group()->set_jid(jid);
  ev.mutable_joined_group()->set_name(name);
  return ev;
}

base::Result<waproto::Event> Phone::SetPushName(const std::string& id, const std::string& push_name) {
  if (!ValidId(id)) return base::Fail(Bad("jid", id, "want an id"));
  std::string bare = BareJid(id);
  account_.ContactFor(bare).push_name = push_name;
  waproto::Event ev;
  ev.mutable_push_name()->set_jid(bare);
  ev.mutable_push_name()->set_push_name(push_name);
  return ev;
}

// Applies a change made on a linked device and returns it as an event for passing on. The mutation
// must have at least one index part. The event is built whether or not the account changed, and
// index and value are copied as they came.
waproto::Event Phone::ApplyMutation(const waproto::SyncActionMutation& m) {
  const std::string& action = m.index(0);
  const auto& v = m.value();
  Chat* c = m.index_size() > 1 ? account_.FindChat(BareJid(m.index(1))) : nullptr;
  // Only set operations on a chat the account knows have an effect here; of those, only the three
  // actions below change the chat.
  if (m.operation() == waproto::SyncActionMutation::SET && c != nullptr) {
    if (action == "archive") c->archived = v.archive_chat_action().archived();
    if (action == "mute") c->mute_end_time = MuteEnd(v.mute_action().muted(), v.mute_action().mute_end_timestamp());
    if (action == "markChatAsRead") c->unread_count = UnreadAfter(v.mark_chat_as_read_action().read(), c->unread_count);
  }
  waproto::Event ev;
  auto* as = ev.mutable_app_state();
  *as->mutable_index() = m.index();
  *as->mutable_value() = v;
  return ev;
}

// Records a message that a linked device sends. A refusal carries a status code: 400 for a
// malformed request, 404 for a group the user is not in and 403 for a chat that is read-only.
std::expected<Phone::Sent, Phone::SendRefusal> Phone::RecordSent(const waproto::SendMessageRequest& req,
                                                                 base::Instant now) {
  auto refuse = [](int code, std::string text) {
    return std::unexpected(SendRefusal{code, base::Error::New(std::move(text))});
  };
  if (!ValidId(req.to())) return refuse(400, fmt::format("to {}: want an id", base::Quote(req.to())));
  if (req.message().ByteSizeLong() == 0) return refuse(400, "message: no content");
  std::string to = BareJid(req.to());
  if (IsGroupJid(to) && account_.FindGroup(to) == nullptr) {
    return refuse(404, fmt::format("group {}: not a member", base::Quote(to)));
  }
  // May be null: the first message to a new person is allowed and starts the chat.
  Chat* existing = account_.FindChat(to);
  if (existing != nullptr && existing->read_only) {
    return refuse(403, fmt::format("chat {}: only admins can send", base::Quote(to)));
  }
  MessageArgs a;
  a.chat = to;
  a.message = req.message();
  a.from_me = true;
  // May be empty, in which case Deliver makes an id; the result below reports the one finally
  // used.
  a.id = req.id();
  auto ev = Deliver(std::move(a), now);
  if (!ev) return std::unexpected(SendRefusal{400, ev.error()});
  // The account's other devices see it as sent from another device of the user's.
  auto* msg = ev->mutable_message();
  // Taken out before it is wrapped, since the wrapped message goes back into the same field. Only
  // the event gets the wrapper; the phone's history has already stored the plain message.
  waproto::Message inner = std::move(*msg->mutable_message());
  *msg->mutable_message() = Wrap(inner, "device_sent", to);
  // The id is copied before the event is moved, as the parts of a braced list are evaluated from
  // left to right.
  return Sent{msg->info().id(), now, std::move(*ev)};
}

// Like the two functions below, this only builds an event from its arguments and changes no
// account.
waproto::Event ReceiptEvent(const std::string& chat, const std::string& sender, std::vector<std::string> ids,
                            const std::string& type, base::Instant time) {
  waproto::Event ev;
  auto* r = ev.mutable_receipt();
  r->set_chat(chat);
  r->set_sender(sender);
  for (auto& id : ids) r->add_message_ids(std::move(id));
  r->set_type(type);
  r->set_timestamp_ms(base::UnixMillis(time));
  return ev;
}

waproto::Event PresenceEvent(const std::string& from, bool unavailable, std::optional<base::Instant> last_seen) {
  waproto::Event ev;
  auto* p = ev.mutable_presence();
  p->set_from(from);
  p->set_unavailable(unavailable);
  // Left unset when unknown, so that a missing time is not taken for the start of 1970.
  if (last_seen) p->set_last_seen_ms(base::UnixMillis(*last_seen));
  return ev;
}

waproto::Event TypingEvent(const std::string& chat, const std::string& sender, const std::string& state,
                           const std::string& media) {
  waproto::Event ev;
  auto* t = ev.mutable_chat_presence();
  t->set_chat(chat);
  t->set_sender(sender);
  t->set_state(state);
  t->set_media(media);
  return ev;
}

}  // namespace ferrylink::sim
