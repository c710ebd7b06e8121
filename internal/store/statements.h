// The statements behind the store's reads, shared with the benchmark that
// runs them bare through the SQLite C API as the floor to measure against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrylink::store::sql {

// The store's partial indexes (the schema in store.cc) have conditions that
// are, word for word, terms of these queries, so that SQLite seeks through
// them and reads only the entries that qualify, from the index alone: the
// messages that count as a turn (a chat's last message, newest first; the
// pending messages after the user's newest own turn), the user's own text
// and media (UserHasSent, and with the user's own reactions that were not
// taken back, the newest own turn), and the conversational messages by time
// (the activity walk and MessageTimes). Without them the chat list scans
// each chat's messages row by row and activity reads every message's row.

// A message that counts as a turn: text or media from anyone, or a
// reaction the user made that was not taken back. Word for word the
// condition of messages_chat_turns, so that SQLite seeks through it.
#define FL_TURN "(kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> ''))"

// The last-message look-up is a correlated sub-query per chat, served by
// messages_chat_turns; the single-chat query has the same select list and join.
#define FL_CHAT_LIST_SELECT                                                                                            \
  "SELECT c.chat_id, c.name, c.is_group, c.archived, c.muted_until, c.unread_count, m.timestamp, m.from_me, "          \
  "EXISTS (SELECT 1 FROM messages s WHERE s.chat_id = c.chat_id AND s.from_me = 1 AND s.kind IN ('text', 'media')) "   \
  "FROM chats c LEFT JOIN messages m ON m.rowid = ( SELECT rowid FROM messages WHERE chat_id = c.chat_id AND " FL_TURN \
  " ORDER BY timestamp DESC, rowid DESC LIMIT 1) "

inline constexpr std::string_view kListChats =
    FL_CHAT_LIST_SELECT "WHERE ?1 OR c.archived = 0 ORDER BY m.timestamp IS NULL, m.timestamp DESC, c.chat_id LIMIT ?2";

inline constexpr std::string_view kGetChat = FL_CHAT_LIST_SELECT "WHERE c.chat_id = ?";

// The chat list with a limit, in kListChats's order without computing every
// chat: the chats with a last turn, newest first (ties by chat id), walked
// along chat_last_turn_order, which the store's triggers keep (store.cc);
// then, while the limit is not reached, the chats without one by chat id,
// along the chats' primary key. Each chat is then read with kGetChat.
inline constexpr std::string_view kNewestChats =
    "SELECT t.chat_id FROM chat_last_turn t JOIN chats c ON c.chat_id = t.chat_id WHERE ?1 OR c.archived = 0 "
    "ORDER BY t.timestamp DESC, t.chat_id LIMIT ?2";
inline constexpr std::string_view kChatsWithoutTurn =
    "SELECT c.chat_id FROM chats c WHERE (?1 OR c.archived = 0) AND NOT EXISTS (SELECT 1 FROM chat_last_turn t "
    "WHERE t.chat_id = c.chat_id) ORDER BY c.chat_id LIMIT ?2";

#undef FL_CHAT_LIST_SELECT

// The user's own text and media, and the user's own reactions that were
// not taken back: together the user's own turns. Word for word the
// conditions of messages_chat_own_talk and messages_chat_own_reactions.
// from_me, the same in every entry of these two indexes, is part of their
// keys so that the planner, seeing two equality terms, prefers them to
// messages_chat_talk and messages_chat_turns, through which it would have
// to read each row to check from_me.
#define FL_OWN_TALK "from_me = 1 AND kind IN ('text', 'media')"
#define FL_OWN_REACTION "kind = 'reaction' AND from_me = 1 AND text <> ''"

// `column` of the newest message of `chat` that meets `cond`, by time, then
// storage order: a seek into the partial index whose condition `cond` is,
// read from the index alone (SQLite never seeks the row).
// clang-format off
#define FL_NEWEST(column, chat, cond)                                     \
  "(SELECT " column " FROM messages WHERE chat_id = " chat " AND " cond \
  " ORDER BY timestamp DESC, rowid DESC LIMIT 1)"
// clang-format on

// Every chat, in no particular order, with the time of its last turn and of
// the user's newest own text or media and own reaction, all read from
// indexes alone: ListChats without a limit. Whether the last message is the
// user's follows from comparing the times (kLastTurnIsOwn settles a tie);
// UserHasSent is whether there is own text or media; the pending messages
// are the turns after the newest own one (kPendingAfter). kListChats reads
// each chat's last message from its table row instead, and those rows lie
// on about as many pages as there are chats.
// clang-format off
inline constexpr std::string_view kChatsWithTurns =
    "SELECT c.chat_id, c.name, c.is_group, c.archived, c.muted_until, c.unread_count, "
    FL_NEWEST("timestamp", "c.chat_id", FL_TURN) ", "
    FL_NEWEST("timestamp", "c.chat_id", FL_OWN_TALK) ", "
    FL_NEWEST("timestamp", "c.chat_id", FL_OWN_REACTION) " "
    "FROM chats c WHERE ?1 OR c.archived = 0";
// clang-format on

// Whether a chat's last turn is the user's own, when its time equals that of
// the user's newest own turn: the last turn (by time, then storage order) is
// the newest of its own kind of turn, so its rowid is one of theirs. A chat
// without own reactions makes the IN list hold a NULL, hence the coalesce.
// clang-format off
inline constexpr std::string_view kLastTurnIsOwn =
    "SELECT coalesce(" FL_NEWEST("rowid", "?1", FL_TURN) " IN ("
    FL_NEWEST("rowid", "?1", FL_OWN_TALK) ", " FL_NEWEST("rowid", "?1", FL_OWN_REACTION) "), 0)";
// clang-format on

// The inner query picks the newest rows older than the bound, the outer one
// turns them oldest first; rowid breaks ties in storage order.
inline constexpr std::string_view kPage =
    "SELECT * FROM ( SELECT chat_id, message_id, sender_id, from_me, timestamp, kind, text, rowid AS r "
    "FROM messages WHERE chat_id = ? AND timestamp < ? ORDER BY timestamp DESC, rowid DESC LIMIT ?) "
    "ORDER BY timestamp ASC, r ASC";

// A page that continues strictly before one message in the page order
// (time, then storage order): ?2 and ?3 are that message's time and rowid,
// so messages sharing its millisecond are neither skipped nor repeated.
inline constexpr std::string_view kPageBeforeRow =
    "SELECT * FROM ( SELECT chat_id, message_id, sender_id, from_me, timestamp, kind, text, rowid AS r "
    "FROM messages WHERE chat_id = ?1 AND (timestamp < ?2 OR (timestamp = ?2 AND rowid < ?3)) "
    "ORDER BY timestamp DESC, rowid DESC LIMIT ?4) ORDER BY timestamp ASC, r ASC";

// Where one message stands in the page order.
inline constexpr std::string_view kMessagePosition =
    "SELECT timestamp, rowid FROM messages WHERE chat_id = ? AND message_id = ?";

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

// The pending replies of one chat (?1): its newest incoming text and media
// messages after the user's newest own turn, at most `limit`, newest first.
// Every turn after the user's newest own one is someone else's text or
// media, so the range seek through messages_chat_turns reads exactly the
// rows it returns. A single statement over all chats (user's last own turn
// per chat, then a window ranking every incoming message after it) gives
// the same rows but cannot use an index for either part and takes seconds
// on a store of a million messages.
#define FL_PENDING_AFTER(ownTurn, limit)                                                                        \
  "SELECT kind, text FROM messages WHERE chat_id = ?1 AND " FL_TURN " AND from_me = 0 AND timestamp > " ownTurn \
  " ORDER BY timestamp DESC, rowid DESC LIMIT " limit

// With the time of the newest own turn given (?2; -1 without one) as the
// whole chat list has read it, and the limit (?3).
inline constexpr std::string_view kPendingAfter = FL_PENDING_AFTER("?2", "?3");

// With the time of the newest own turn read here, for a chat read alone,
// and the limit (?2): the later of the newest own text or media and own
// reaction, as max() takes it over both, skipping one that is missing, or
// -1 without either. It depends on the chat alone and is read once.
// clang-format off
inline constexpr std::string_view kPending = FL_PENDING_AFTER(
    "(SELECT ifnull(max(t), -1) FROM (SELECT " FL_NEWEST("timestamp", "?1", FL_OWN_TALK) " AS t "
    "UNION ALL SELECT " FL_NEWEST("timestamp", "?1", FL_OWN_REACTION) "))",
    "?2");
// clang-format on

#undef FL_PENDING_AFTER
#undef FL_NEWEST
#undef FL_OWN_TALK
#undef FL_OWN_REACTION
#undef FL_TURN

}  // namespace ferrylink::store::sql
