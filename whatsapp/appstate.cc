/*
 * Converts app state changes to and from their wire form. BuildArchive makes a patch that sets a
 * chat's archived flag, and AppStateEventFromWire turns a received change into a typed event or an
 * error. In both, the change's index names the action first and the chat second.
 */
#include "whatsapp/appstate.h"

#include <chrono>
#include <string_view>

#include "internal/base/quote.h"

namespace ferrylink::whatsapp {

namespace {

constexpr std::string_view kRegularLow = "regular_low";
constexpr int kArchiveVersion = 3;

// An unset protobuf timestamp reads as 0, so 0 means no time and does not become an instant in
// 1970.
std::optional<base::Instant> TimeOf(const waproto::SyncActionValue& value) {
  if (value.timestamp() == 0) return std::nullopt;
  return base::FromUnixMillis(value.timestamp());
}

// A protobuf getter returns a default message when the field is unset, so the caller passes the
// has_ result to keep "no action" apart from an action with default values.
template <class Action>
std::optional<Action> ActionOf(bool present, const Action& action) {
  if (!present) return std::nullopt;
  return action;
}

std::string IndexText(const waproto::AppStateEvent& change) {
  std::string out = "[";
  for (int i = 0; i < change.index_size(); ++i) {
    if (i > 0) out += ",";
    out += base::Quote(change.index(i));
  }
  return out + "]";
}

}  // namespace

waproto::AppStatePatch BuildArchive(const JID& chat, bool archived, std::optional<base::Instant> last_message_time,
                                    const std::optional<waproto::MessageKey>& last_message_key) {
  waproto::AppStatePatch patch;
  patch.set_type(std::string(kRegularLow));
  waproto::SyncActionMutation* m = patch.add_mutations();
  m->set_operation(waproto::SyncActionMutation::SET);
  m->add_index("archive");
  m->add_index(chat.String());
  m->set_version(kArchiveVersion);
  waproto::SyncActionValue* value = m->mutable_value();
  // This time is in milliseconds, while the message range below counts in seconds.
  value->set_timestamp(base::UnixMillis(base::Now()));
  waproto::ArchiveChatAction* action = value->mutable_archive_chat_action();
  action->set_archived(archived);
  // With neither argument the range stays unset. A time alone gives a range without messages; a
  // key alone gives one message, with 0 for both timestamps.
  if (last_message_time || last_message_key) {
    waproto::MessageRange* range = action->mutable_message_range();
    std::int64_t seconds = last_message_time ? base::UnixSeconds(*last_message_time) : 0;
    range->set_last_message_timestamp(seconds);
    if (last_message_key) {
      waproto::MessageRange::KeyedTimestamp* keyed = range->add_messages();
      *keyed->mutable_key() = *last_message_key;
      keyed->set_timestamp(seconds);
    }
  }
  return patch;
}

base::Result<Event> AppStateEventFromWire(const waproto::AppStateEvent& change) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Error::New("app state " + IndexText(change) + ": " + std::string(why)));
  };
  // This check must come first, because the code below reads elements 0 and 1 unconditionally.
  if (change.index_size() < 2) return fail("index too short");
  const std::string& name = change.index(0);
  // The address is parsed before the action is looked at, so an unknown action with a bad address
  // reports the address error.
  auto jid = ParseJID(change.index(1));
  if (!jid) return fail(jid.error().message());
  const waproto::SyncActionValue& v = change.value();
  auto when = TimeOf(v);

  if (name == "archive") {
    return events::Archive{*jid, when, ActionOf(v.has_archive_chat_action(), v.archive_chat_action())};
  }
  if (name == "mute") return events::Mute{*jid, when, ActionOf(v.has_mute_action(), v.mute_action())};
  if (name == "markChatAsRead") {
    return events::MarkChatAsRead{*jid, when, ActionOf(v.has_mark_chat_as_read_action(), v.mark_chat_as_read_action())};
  }
  if (name == "deleteChat") {
    return events::DeleteChat{*jid, when, ActionOf(v.has_delete_chat_action(), v.delete_chat_action())};
  }
  if (name == "clearChat") {
    return events::ClearChat{*jid, when, ActionOf(v.has_clear_chat_action(), v.clear_chat_action())};
  }
  if (name == "contact") return events::Contact{*jid, when, ActionOf(v.has_contact_action(), v.contact_action())};
  if (name == "deleteMessageForMe") {
    // This action needs a third element, the message id; the fourth and fifth are optional.
    if (change.index_size() < 3 || change.index(2).empty()) return fail("no message id");
    events::DeleteForMe del{.jid = *jid,
                            .message_id = change.index(2),
                            .timestamp = when,
                            .action = ActionOf(v.has_delete_message_for_me_action(), v.delete_message_for_me_action())};
    // Only "1" counts as the user's own message; a missing element or other text gives false.
    del.is_from_me = change.index_size() > 3 && change.index(3) == "1";
    // A missing, empty or "0" element leaves sender at its default. For example, an index ending
    // in "AB", "1", "0" gives message id AB, is_from_me true and no sender, while "5@lid" in last
    // place is parsed as the sender.
    if (change.index_size() > 4 && change.index(4) != "0" && !change.index(4).empty()) {
      auto sender = ParseJID(change.index(4));
      if (!sender) return fail(sender.error().message());
      del.sender = *sender;
    }
    return del;
  }
  return fail("unknown action");
}

}  // namespace ferrylink::whatsapp
