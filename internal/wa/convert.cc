/*
 * Turns protocol data into the adapter's own terms with functions that remember nothing between
 * calls. Classification starts at Classify, which tests the content fields in turn and hands
 * protocol messages to classifyProtocol; that one calls Classify again for the new content of an
 * edit. The time rules share one threshold between seconds and milliseconds, and HistoryMuteUntil
 * goes through MuteUntil so that live and history mutes are stored alike. Unusable input comes
 * back as a value (a Skip flag, a fallback, an error result) for the caller to act on.
 */
#include "internal/wa/convert.h"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/protocol/error.h"

namespace ferrylink::wa {

namespace {

namespace chr = std::chrono;

// Some senders put Unix milliseconds where seconds belong. 100,000,000,000
// seconds lie in the year 5138, so a larger value is read as milliseconds.
constexpr std::int64_t kMillisAbove = 100'000'000'000;

// The last whole second whose final millisecond is still an Instant.
constexpr std::int64_t kLastCutoffSecond =
    chr::floor<chr::seconds>(base::Instant::max().time_since_epoch() - chr::milliseconds(999)).count();

Classification withText(std::string_view kind, const std::string& text) {
  return Classification{.Kind = std::string(kind), .Text = text};
}

Classification classifyProtocol(const waproto::ProtocolMessage& pm) {
  // An unset enum reads as its default value, so without this test a protocol message with no type
  // would be handled as whichever kind that default names.
  if (!pm.has_type()) return Classification{.Skip = true};
  switch (pm.type()) {
    case waproto::ProtocolMessage::REVOKE:
      return Classification{.IsRevoke = true, .TargetID = pm.key().id()};
    case waproto::ProtocolMessage::MESSAGE_EDIT: {
      // The new content goes through the same rules as a fresh message, and only its kind and text
      // are kept: TargetID must name the edited message, not something found inside the new
      // content. An edit without content becomes kind "system" with empty text.
      Classification edited = Classify(pm.has_edited_message() ? &pm.edited_message() : nullptr);
      return Classification{
          .Kind = std::move(edited.Kind), .Text = std::move(edited.Text), .IsEdit = true, .TargetID = pm.key().id()};
    }
    default:  // key shares, disappearing-message settings and the like
      return Classification{.Skip = true};
  }
}

// Whole seconds in the compact form base::FormatDuration prints ("23h59m59s",
// "5m0s", "42s"). Written here rather than through FormatDuration because a ban's remaining
// time comes off the wire as any 64-bit count of seconds, which nanoseconds
// cannot hold beyond about 292 years.
std::string compactSeconds(chr::seconds d) {
  std::int64_t n = d.count();
  // Negated as unsigned, because the smallest 64-bit value has no positive counterpart and
  // negating it as signed would overflow.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string_view sign = n < 0 ? "-" : "";
  // Minutes are reduced modulo 60 but hours are not, so long bans show no days: 3725 s gives
  // 1h2m5s and 90000 s gives 25h0m0s.
  std::uint64_t h = u / 3600, m = u / 60 % 60, s = u % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

std::string_view loggedOutDescription(int code) {
  switch (code) {
    case 401:
      return "logged out from another device";
    case 402:
      return "account temporarily banned";
    case 403:
      return "primary device was logged out";
    case 405:
      return "client is out of date";
    case 406:
      return "logged out for unknown reason";
    case 409:
      return "client user agent was rejected";
    case 413:
      return "messenger crypto auth token has expired";
    case 414:
      return "messenger crypto auth token is invalid";
    default:
      return "unknown error";
  }
}

// Codes without a case of their own, 105 among them, get the general text; BanText still prints
// the number in front of it.
std::string_view banDescription(int code) {
  switch (code) {
    case 101:
      return "you sent too many messages to people who don't have you in their address books";
    case 102:
      return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104:
      return "you sent the same message to too many people";
    case 106:
      return "you sent too many messages to a broadcast list";
    default:
      return "you may have violated the terms of service (unknown error)";
  }
}

// Indexed by the sync type's value.
constexpr std::array<std::string_view, 7> kSyncTypeNames = {
    "initial_bootstrap", "initial_status_v3", "full", "recent", "push_name", "non_blocking_data", "on_demand",
};
// Stops the build when the enum's value range grows without a new name here. It compares sizes
// only, so the order of the names has to be kept by hand.
static_assert(kSyncTypeNames.size() == waproto::HistorySync::HistorySyncType_ARRAYSIZE);

}  // namespace

Classification Classify(const waproto::Message* content) {
  if (content == nullptr) return Classification{.Kind = std::string(model::kKindSystem)};
  const waproto::Message& c = *content;
  if (c.has_protocol_message()) return classifyProtocol(c.protocol_message());
  // Presence decides, not length: a conversation field set to an empty string is still a "text"
  // message, and the fields below are not looked at.
  if (c.has_conversation()) return withText(model::kKindText, c.conversation());
  if (c.has_extended_text_message()) return withText(model::kKindText, c.extended_text_message().text());
  // A reaction with empty text is still returned as a reaction here, whereas HistoryReactions
  // leaves such entries out.
  if (c.has_reaction_message()) {
    Classification r = withText(model::kKindReaction, c.reaction_message().text());
    r.TargetID = c.reaction_message().key().id();
    return r;
  }
  if (c.has_image_message()) return withText(model::kKindMedia, c.image_message().caption());
  if (c.has_video_message()) return withText(model::kKindMedia, c.video_message().caption());
  if (c.has_ptv_message()) return withText(model::kKindMedia, c.ptv_message().caption());
  if (c.has_document_message()) return withText(model::kKindMedia, c.document_message().caption());
  if (c.has_audio_message() || c.has_sticker_message() || c.has_contact_message() || c.has_contacts_array_message() ||
      c.has_location_message() || c.has_live_location_message()) {
    return Classification{.Kind = std::string(model::kKindMedia)};
  }
  if (c.has_poll_creation_message()) return withText(model::kKindMedia, c.poll_creation_message().name());
  if (c.has_poll_creation_message_v2()) return withText(model::kKindMedia, c.poll_creation_message_v2().name());
  if (c.has_poll_creation_message_v3()) return withText(model::kKindMedia, c.poll_creation_message_v3().name());
  // Must stay below the content rules: a key share can travel in the same message as real content.
  // With conversation text beside it the message is classified as "text" above; only a share with
  // none of those fields is dropped.
  if (c.has_sender_key_distribution_message()) return Classification{.Skip = true};
  // Last, because it is the one rule that copies the content.
  if (c.has_message_context_info() && onlyContextInfo(c)) return Classification{.Skip = true};
  return Classification{.Kind = std::string(model::kKindSystem)};
}

bool onlyContextInfo(const waproto::Message& content) {
  // Works on a copy because the content is read-only here. Equals takes presence into account, so
  // a field set to its default value still counts as content. Content of a kind this build does
  // not know survives as unknown fields, makes the two differ, and is stored as "system" instead
  // of being dropped.
  waproto::Message rest(content);
  rest.clear_message_context_info();
  return google::protobuf::util::MessageDifferencer::Equals(rest, waproto::Message::default_instance());
}

std::int64_t MuteUntil(bool muted, std::int64_t end) {
  if (!muted) return 0;
  // Tested before the threshold so that -1 stays the single stored mark for an endless mute.
  // Further down, 1,700,000,000,000 becomes 1,700,000,000, while exactly 100,000,000,000 is still
  // read as seconds.
  if (end <= 0) return -1;
  if (end > kMillisAbove) return end / 1000;
  return end;
}

base::Instant ActionCutoff(const waproto::MessageRange* range, std::optional<base::Instant> eventTime,
                           base::Instant fallback) {
  std::int64_t last = 0;
  if (range != nullptr) {
    // Starting from 0 makes negative times lose to it, so they count as no time at all.
    last = std::max({last, range->last_message_timestamp(), range->last_system_message_timestamp()});
  }
  // Reduced to whole seconds first, so both units end alike: 1,700,000,005 and 1,700,000,005,250
  // each give second 1,700,000,005 plus 999 ms.
  if (last > kMillisAbove) last /= 1000;
  if (last > 0) {
    // Checked before the Instant is built, because a later second would leave no room for the
    // added 999 ms.
    if (last > kLastCutoffSecond) return base::Instant::max();
    return base::Instant(chr::seconds(last)) + chr::milliseconds(999);
  }
  if (eventTime.has_value() && *eventTime != base::Instant{}) return *eventTime;
  return fallback;
}

std::string LoggedOutReason(int code) { return fmt::format("{}: {}", code, loggedOutDescription(code)); }

// For example, code 102 with 300 s gives "You've been temporarily banned: 102: too many people
// blocked you. The ban expires in 5m0s".
std::string BanText(int code, std::chrono::seconds expire) {
  if (expire == chr::seconds::zero()) {
    return fmt::format("You've been temporarily banned: {}: {}", code, banDescription(code));
  }
  return fmt::format("You've been temporarily banned: {}: {}. The ban expires in {}", code, banDescription(code),
                     compactSeconds(expire));
}

// The range is tested before indexing because the number comes from the phone: 3 gives "recent", 7
// gives "7" and -1 gives "-1".
std::string SyncTypeName(int syncType) {
  if (syncType >= 0 && static_cast<std::size_t>(syncType) < kSyncTypeNames.size()) {
    return std::string(kSyncTypeNames[static_cast<std::size_t>(syncType)]);
  }
  return std::to_string(syncType);
}

std::int64_t HistoryMuteUntil(std::uint64_t end) {
  // Handled here because MuteUntil would turn a muted chat with end 0 into -1, a mute for good,
  // while in history 0 means not muted.
  if (end == 0) return 0;
  return MuteUntil(true, static_cast<std::int64_t>(end));
}

std::vector<model::Message> HistoryReactions(const model::Message& parent,
                                             const google::protobuf::RepeatedPtrField<waproto::Reaction>& reactions,
                                             std::string_view own,
                                             const std::function<std::string(std::string_view)>& canonicalize) {
  std::vector<model::Message> out;
  out.reserve(static_cast<std::size_t>(reactions.size()));
  for (const waproto::Reaction& r : reactions) {
    const waproto::MessageKey& key = r.key();
    // Filtered before the sender is worked out, so a dropped reaction costs no id look-up.
    if (r.text().empty() || r.sender_timestamp_ms() <= 0 || key.id().empty()) continue;
    std::string sender;
    // The user's own reactions are settled first, so a participant in their key is ignored and
    // `own` is used as given, even when empty.
    if (key.from_me()) {
      sender = own;
    } else if (!key.participant().empty()) {
      sender = canonicalize(key.participant());
    } else {
      sender = parent.ChatID;
    }
    out.push_back(model::Message{.Network = std::string(model::kNetwork),
                                 .ChatID = parent.ChatID,
                                 .MessageID = key.id(),
                                 .SenderID = std::move(sender),
                                 .FromMe = key.from_me(),
                                 .Timestamp = base::FromUnixMillis(r.sender_timestamp_ms()),
                                 .Kind = std::string(model::kKindReaction),
                                 .Text = r.text()});
  }
  return out;
}

bool SupportedChat(const whatsapp::JID& id) {
  if (id.user.empty()) return false;
  return id.server == whatsapp::kDefaultUserServer || id.server == whatsapp::kGroupServer ||
         id.server == whatsapp::kHiddenUserServer;
}

base::Result<whatsapp::JID> parseChat(std::string_view chatID) {
  base::Result<whatsapp::JID> id = whatsapp::ParseJID(chatID);
  // The parser's own error is not passed on: text that does not parse and a chat of an unsupported
  // kind look the same to the host.
  if (!id.has_value() || !SupportedChat(*id)) {
    return base::Fail(protocol::Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgInvalidChatID));
  }
  return id;
}

}  // namespace ferrylink::wa
