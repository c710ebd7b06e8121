// The statements behind the store's reads, shared with the benchmark that
// runs them bare through the SQLite C API as the floor to measure against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrylink::store::sql {

// The last-message look-up is a correlated sub-query per chat, served by
// messages_chat_turns; the single-chat query has the same select list and join.
#define FL_CHAT_LIST_SELECT                                                                                          \
  "SELECT c.chat_id, c.name, c.is_group, c.archived, c.muted_until, c.unread_count, m.timestamp, m.from_me, "        \
  "EXISTS (SELECT 1 FROM messages s WHERE s.chat_id = c.chat_id AND s.from_me = 1 AND s.kind IN ('text', 'media')) " \
  "FROM chats c LEFT JOIN messages m ON m.rowid = ( SELECT rowid FROM messages WHERE chat_id = c.chat_id AND "       \
  "(kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '')) "                               \
  "ORDER BY timestamp DESC, rowid DESC LIMIT 1) "

inline constexpr std::string_view kListChats =
    FL_CHAT_LIST_SELECT "WHERE ?1 OR c.archived = 0 ORDER BY m.timestamp IS NULL, m.timestamp DESC, c.chat_id LIMIT ?2";

// Every chat, in no particular order: ListChats without a limit reads each
// chat's pending messages right after its row and sorts afterwards, as
// kListChats orders. Behind the statement's own sort, the pages that a
// chat's last-message look-up read are long gone from the page cache by the
// time its pending messages are read; right after it they are still there.
inline constexpr std::string_view kListChatsUnordered = FL_CHAT_LIST_SELECT "WHERE ?1 OR c.archived = 0";

inline constexpr std::string_view kGetChat = FL_CHAT_LIST_SELECT "WHERE c.chat_id = ?";

#undef FL_CHAT_LIST_SELECT

// The inner query picks the newest rows older than the bound, the outer one
// turns them oldest first; rowid breaks ties in storage order.
inline constexpr std::string_view kPage =
    "SELECT * FROM ( SELECT chat_id, message_id, sender_id, from_me, timestamp, kind, text, rowid AS r "
    "FROM messages WHERE chat_id = ? AND timestamp < ? ORDER BY timestamp DESC, rowid DESC LIMIT ?) "
    "ORDER BY timestamp ASC, r ASC";

inline constexpr std::string_view kMessage =
    "SELECT chat_id, message_id, sender_id, from_me, timestamp, kind, text FROM messages "
    "WHERE chat_id = ? AND message_id = ?";

// The only SQL assembled at run time: the times statement for `n` chat
// identifiers, with one placeholder each, then one for the start.
inline std::string TimesStatement(std::size_t n) {
  std::string text =
      "SELECT m.chat_id, m.timestamp FROM messages m JOIN chats c ON c.chat_id = m.chat_id "
      "WHERE c.is_group = 0 AND m.chat_id IN (?";
  for (std::size_t i = 1; i < n; ++i) text += ", ?";
  text += ") AND m.kind IN ('text', 'media') AND m.timestamp >= ? ORDER BY m.chat_id, m.timestamp";
  return text;
}

// The activity walk: whether a chat is a one-to-one chat, and the times of
// its text and media messages from a bound on, in time order; each query is
// one seek along the chat's messages.
inline constexpr std::string_view kChatIsGroup = "SELECT is_group FROM chats WHERE chat_id = ?";
inline constexpr std::string_view kTimesFrom =
    "SELECT timestamp FROM messages WHERE chat_id = ? AND timestamp >= ? AND kind IN ('text', 'media') "
    "ORDER BY timestamp";

// Counts reads the two numbers separately, in one transaction, so that the
// message count can be kept between calls; kCounts is the single statement
// they stand for, which the tests and the benchmark compare with.
inline constexpr std::string_view kCounts = "SELECT (SELECT COUNT(*) FROM chats), (SELECT COUNT(*) FROM messages)";
inline constexpr std::string_view kCountChats = "SELECT COUNT(*) FROM chats";
inline constexpr std::string_view kCountMessages = "SELECT COUNT(*) FROM messages";

// The pending replies of one chat come from walking its turns newest first
// and stopping early. A single statement over all chats (user's last own
// turn per chat, then a window ranking every incoming message after it)
// gives the same rows but cannot use an index for either part and takes
// seconds on a store of a million messages; the walk touches a handful of
// rows per chat. Only turns matter to it (the user's own turns end it,
// incoming text and media may be pending), so it goes through
// messages_chat_turns, whose condition it carries word for word, and never
// reads a system message or someone else's reaction. `own` marks the
// user's turns, `incoming` the messages that may be pending.
inline constexpr std::string_view kChatNewestFirst =
    "SELECT timestamp, from_me = 1 AND (kind IN ('text', 'media') OR (kind = 'reaction' AND text <> '')), "
    "from_me = 0 AND kind IN ('text', 'media'), kind, text "
    "FROM messages WHERE chat_id = ? AND (kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> "
    "'')) ORDER BY timestamp DESC, rowid DESC";

}  // namespace ferrylink::store::sql
