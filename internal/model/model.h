// The plain records every layer passes (messages, chats, previews, activity,
// chat updates and history batches), their JSON form, and the pure rules on
// them: which messages count as a conversational turn, how previews are
// shortened, and the calendar-day number of an instant.
//
// Records are values with no behaviour; copy them freely across threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"

namespace ferrylink::model {

// The one network name every Message and Chat carries.
inline constexpr std::string_view kNetwork = "whatsapp";

// Message kinds.
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindMedia = "media";
inline constexpr std::string_view kKindReaction = "reaction";
inline constexpr std::string_view kKindSystem = "system";

struct Message {
  std::string Network;
  std::string ChatID;
  std::string MessageID;
  std::string SenderID;
  bool FromMe = false;
  base::Instant Timestamp{};
  std::string Kind;
  std::string Text;
  // For a reaction as it arrives live: the id of the message reacted to;
  // "" when not known (stored messages do not keep it).
  std::string TargetMessageID;
  // Set on a message whose text an edit has just replaced, for the event
  // that announces it; never stored.
  bool Edited = false;

  friend bool operator==(const Message&, const Message&) = default;
};

struct PendingMessage {
  std::string Kind;
  std::string Text;

  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

struct Chat {
  std::string Network;
  std::string ChatID;
  std::string Name;
  bool IsGroup = false;
  bool Archived = false;
  bool Muted = false;
  std::int64_t UnreadCount = 0;
  std::optional<base::Instant> LastMessageAt;
  bool LastMessageFromMe = false;
  bool UserHasSent = false;
  // Absent only in a record that was never filled (written as null); a chat
  // read from the store always has a list, empty when nothing is pending.
  std::optional<std::vector<PendingMessage>> PendingMessages;
  bool IsSelf = false;

  friend bool operator==(const Chat&, const Chat&) = default;
};

struct ChatActivity {
  std::string ChatID;
  std::vector<std::int64_t> Days;

  friend bool operator==(const ChatActivity&, const ChatActivity&) = default;
};

// A partial change of one chat as the network reports it. Absent optional
// fields leave the stored value alone; an empty Name keeps the stored name.
struct ChatUpdate {
  std::string ChatID;
  bool IsGroup = false;
  std::string Name;
  std::optional<bool> Archived;
  std::optional<std::int64_t> MutedUntil;  // Unix seconds; 0 not muted, -1 for good
  std::optional<std::int64_t> UnreadCount;

  friend bool operator==(const ChatUpdate&, const ChatUpdate&) = default;
};

// One history-sync chunk, converted.
struct HistoryBatch {
  std::string SyncType;
  std::int64_t ChunkOrder = 0;
  std::int64_t Progress = 0;
  std::vector<ChatUpdate> Chats;
  std::vector<Message> Messages;
};

// True for "text" and "media", and for the user's own reactions with text.
bool CountsAsTurn(const Message& m);

// At most 200 code points: longer texts keep their first 199 (invalid bytes
// among them replaced by U+FFFD) followed by "…".
std::string Shorten(std::string_view text);

// Days from 1970-01-01 to the date on which `t` falls in `zone`.
std::int64_t Day(base::Instant t, const base::TimeZone& zone);

// JSON form: every field, in declaration order, under its snake_case key;
// a Message's TargetMessageID only when known, and then, for a withdrawn
// reaction (empty text), "removed": true; its Edited only when set.
void WriteJson(base::JsonWriter& w, const Message& m);
void WriteJson(base::JsonWriter& w, const PendingMessage& p);
void WriteJson(base::JsonWriter& w, const Chat& c);
void WriteJson(base::JsonWriter& w, const ChatActivity& a);

// Lists are written as arrays ([] when empty).
template <class T>
void WriteJson(base::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

}  // namespace ferrylink::model
