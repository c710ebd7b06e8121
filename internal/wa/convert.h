// The adapter's pure conversion rules: how a message's content is classified,
// how mute ends and chat-action cut-offs are read, the texts of logged-out
// reasons and bans, the names of history-sync kinds, the reactions stored
// beside a history message, and which chat ids the adapter accepts.
//
// None of these touch the network or a store. The client (live events and
// history sync) calls them on library event threads and request workers.
//
// Thread safety: free functions without state; call them from any thread.
// Every function that takes a reference or pointer only reads it during the
// call.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/model.h"
#include "whatsapp/jid.h"
#include "whatsapp/proto/content.pb.h"
#include "whatsapp/proto/history.pb.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::wa {

// What a message's content amounts to for the store.
struct Classification {
  // "text", "media", "reaction" or "system"; "" for revocations and skipped
  // content. An edit carries the kind of its new content.
  std::string Kind;
  // The text taken from the content (text, caption, emoji, poll question);
  // "" when the content has none.
  std::string Text;
  // Nothing worth storing: the message is dropped.
  bool Skip = false;
  // The content replaces the content of the message TargetID.
  bool IsEdit = false;
  // The content deletes the message TargetID for everyone.
  bool IsRevoke = false;
  // For an edit or a revocation: the id of the message concerned; for a
  // reaction: the id of the message reacted to ("" when the key has none).
  std::string TargetID;

  friend bool operator==(const Classification&, const Classification&) = default;
};

// Classifies one message's content (wrappers already removed); nullptr means
// the message has no content, which makes it a "system" message. Only the
// first content field in a fixed order decides: a protocol message (revoke,
// edit, or skipped), conversation text, extended text, reaction, image,
// video, video note, document, the other media without text, polls (first to
// third version), a sender-key share (skipped), content that carries only
// its context-info block (skipped), and anything else as "system".
//
// Copies nothing on the common paths; only content that matches no other
// rule and carries a context-info block is copied once (onlyContextInfo).
Classification Classify(const waproto::Message* content);

// True when `content` holds nothing but its context-info block: with that
// block removed it equals empty content, unknown fields included.
bool onlyContextInfo(const waproto::Message& content);

// The stored mute end for a chat: 0 when not muted, -1 when muted with an end
// of 0 or less (for good), else the end in Unix seconds; ends above
// 100,000,000,000 are taken as milliseconds and divided by 1000.
std::int64_t MuteUntil(bool muted, std::int64_t end);

// The instant up to which a chat action (clear, delete) applies. From
// `range`: the later of its last-message and last-system-message times (Unix
// seconds, or milliseconds above 100,000,000,000), plus 999 ms so that every
// message stored to the millisecond within that last second is covered.
// Without a usable time there (range null, or times 0 or less), the event
// time; `eventTime` absent or the zero instant means there is none. Else
// `fallback`. A range time beyond the representable instants gives the
// largest instant, which covers every stored message.
base::Instant ActionCutoff(const waproto::MessageRange* range, std::optional<base::Instant> eventTime,
                           base::Instant fallback);

// "<code>: <description>" for the reason of a logged-out event raised at
// connect, e.g. "401: logged out from another device"; codes without a
// description give "<code>: unknown error".
std::string LoggedOutReason(int code);

// The text of a temporary ban: "You've been temporarily banned: <code>:
// <description>", followed by ". The ban expires in 23h59m59s" when `expire`
// is not zero (the remaining time in hours, minutes and seconds, leading zero
// units dropped: "5m0s", "42s"; negative times keep their sign).
std::string BanText(int code, std::chrono::seconds expire);

// The name of a history-sync kind in lower case ("initial_bootstrap", ...,
// "on_demand"); values without a name give their decimal digits.
std::string SyncTypeName(int syncType);

// The stored mute end of a history conversation's mute end time: 0 stays 0;
// any other value is read as a signed number and given to MuteUntil as
// muted, so values with the top bit set give -1.
std::int64_t HistoryMuteUntil(std::uint64_t end);

// The reactions stored with one history message, as "reaction" messages in
// `parent.ChatID` (nothing else of `parent` is used), in the order given.
// Reactions with empty text, a sender time of 0 or less, or an empty key id
// are left out. The sender is `own` for the user's own reactions, else the
// key's participant passed through `canonicalize`, else the chat itself (the
// other person of a one-to-one chat). `canonicalize` is called only for
// reactions that are kept and have a participant.
std::vector<model::Message> HistoryReactions(const model::Message& parent,
                                             const google::protobuf::RepeatedPtrField<waproto::Reaction>& reactions,
                                             std::string_view own,
                                             const std::function<std::string(std::string_view)>& canonicalize);

// True for ids of one-to-one chats (the user server or the hidden-user
// server "lid") and group chats, with a non-empty user part. Broadcasts,
// newsletters and every other server are refused.
bool SupportedChat(const whatsapp::JID& id);

// The id of a chat named by the host, exactly as parsed (a device part stays,
// nothing is made canonical). Text that does not parse, or names a chat that
// SupportedChat refuses, gives the protocol error "bad_request" with the
// message "invalid chat_id".
base::Result<whatsapp::JID> parseChat(std::string_view chatID);

}  // namespace ferrylink::wa
