// The local store: store.db, the program's own mirror of the linked
// account's chats and messages, in SQLite.
//
// The store is passive: no threads, timers, caches or locks of its own, and
// it never logs. Every operation runs one or more statements on a pool of
// connections and returns its result or error. It is called from many threads
// at once (request workers, the network library's event threads, background
// look-ups); SQLite's locking in write-ahead-log mode and a 5-second busy
// timeout order concurrent access, and writes that belong together run in one
// transaction.
//
// Every operation takes the caller's context first; a context that ends stops
// the running statement, and the operation returns the context's error
// (base::Canceled() or base::DeadlineExceeded()). SQLite's errors are
// returned unchanged unless a wrap text is named; wrapped errors keep their
// cause reachable through base::Is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/private_dir.h"
#include "internal/base/sqlite.h"
#include "internal/base/time.h"
#include "internal/model/model.h"

namespace ferrylink::store {

// The store's sentinel, "not found": a chat, message or row that is not
// stored. Recognise it with base::Is, also through wrappers.
const base::Error& ErrNotFound();
// "chat update without chat_id": an update no store can keep, whatever is
// tried again. The only write failure that is the data's own fault.
const base::Error& ErrNoChatID();

// The data-source name under which the program opens a SQLite file (both
// store.db and the network library's session.db): "file:", the path, and the
// settings busy_timeout 5000 ms, foreign keys on, secure_delete on (deleted
// messages and keys are overwritten, not left in free pages) and, unless the
// path is ":memory:", the write-ahead-log journal. In the path, "%", "?" and "#" are
// escaped (and the second "/" of a leading "//"), so that every path names
// its own file; ordinary paths appear unchanged. For "/data/store.db":
// file:/data/store.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=secure_delete%28ON%29
//   &_pragma=journal_mode%28WAL%29 (on one line)
std::string DSN(std::string_view path);

// What ApplyHistory stored.
struct HistoryResult {
  std::vector<std::string> chat_ids;  // each chat of the chunk once, in order of first appearance
  std::int64_t inserted = 0;          // messages that were not stored before

  friend bool operator==(const HistoryResult&, const HistoryResult&) = default;
};

// A run of matched characters in a snippet: [start, end) in Unicode code
// points.
struct SnippetMatch {
  std::int64_t start = 0;
  std::int64_t end = 0;

  friend bool operator==(const SnippetMatch&, const SnippetMatch&) = default;
};

// One message a search found, with a snippet of its text around the
// matches: at most about ten words, each match (or run of adjacent ones)
// between "[" and "]", "…" where text was left out at either end. The
// brackets cannot be told from the text's own, so the snippet comes also
// without them (snippet_text) with the places of the matches in it
// (matches, in order); both are absent (nullopt, empty) for a text that
// holds U+0001 or U+0002, the characters the store marks matches with.
struct SearchHit {
  model::Message message;
  std::string snippet;
  std::optional<std::string> snippet_text;
  std::vector<SnippetMatch> matches;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// One page of search results, newest first. next_cursor continues after the
// last hit; empty when no hit follows.
struct SearchPage {
  std::vector<SearchHit> hits;
  std::string next_cursor;
};

// How far the search index of an older store has been built: messages are
// indexed by storage order, `done` of `total` positions so far.
struct SearchIndexProgress {
  bool complete = true;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

struct RowCounts {
  std::int64_t chats = 0;
  std::int64_t messages = 0;

  friend bool operator==(const RowCounts&, const RowCounts&) = default;
};

// The search index of a store opened from an older version is still being
// built: "search index is being built". SearchMessages returns it until
// BuildSearchIndex has finished.
const base::Error& ErrSearchIndexBuilding();
// A search cursor this store did not hand out: "invalid cursor".
const base::Error& ErrInvalidCursor();

// Messages and chats read from the store carry the network "whatsapp", and
// times keep millisecond precision (the store keeps Unix milliseconds).
class Store {
 public:
  // Opens (creating when missing) the database at `path`, or a fresh private
  // in-memory database for ":memory:" (whose one connection all operations
  // share), and creates the schema when it is not there; existing tables and
  // rows are kept, and indexes the schema has gained since the file was
  // written are built. The file records its schema version (PRAGMA
  // user_version); a store written before versions were recorded reads 0
  // and is brought up to date and stamped like any older one. The file lies
  // in a directory only its owner can change, and it and its -wal, -shm and
  // -journal files are regular files of the user's, readable and writable
  // by their owner only (mode 0600), whatever the umask: a new file is
  // created so, an existing one is tightened (base::PrivateDir has the
  // rule). SQLite erases deleted content (secure_delete).
  //
  // A store this program cannot write safely is refused before anything is
  // written to it (the file stays byte for byte as it was): one of a newer
  // schema version ("schema version 7 is newer than this program's 4;
  // upgrade ferrylink"), one whose tables lack a column the program writes
  // ("table messages has no column \"kind\"") or carry a column NOT NULL
  // without a default that it does not fill, and one that holds one of the
  // program's tables without the other ("table chats is missing"). A file
  // with neither table gets both.
  //
  // Errors, each but the context's own preceded by the file's name
  // ("store.db: ..."; an in-memory store has none): "open store: ..." when
  // the directory or a file is refused or the handle cannot be made,
  // "create schema: ..." when the file cannot be opened or created, is not
  // a database or is damaged, the reason a store is refused, and "create
  // schema: <ctx's error>" when ctx ends.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path);
  // The same for the file `name` in `dir`, which the caller holds open.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const base::PrivateDir& dir,
                                                   std::string_view name);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes every connection and returns the closing error. No operation may
  // be running, and none may start afterwards.
  base::Error Close();

  // Group commit, for the thread that stores what the network delivers and
  // tells the network only afterwards that it is stored. After DeferSyncs,
  // the writes the calling thread makes return once committed, without
  // waiting for the disk; SyncDeferred makes all of them durable with one
  // sync and ends that. Until then a power loss may undo them (a crash of
  // the program does not). Other threads' writes are not affected. Errors:
  // SQLite's, or "sql: sync write-ahead log: ..." (the writes then stay
  // deferred and the next SyncDeferred tries again).
  base::Error DeferSyncs();
  base::Error SyncDeferred(const base::Context& ctx);

  // Empties the store in one transaction: the tables are dropped and made
  // anew (on a connection of Reset's own, see store.cc), so afterwards the
  // file holds a new store's schema with no row, the search index empty and
  // complete; on failure it is left as it was.
  base::Error Reset(const base::Context& ctx);

  // ---- Writes ----

  // Writes one chat row: a new chat takes the update's fields (absent ones
  // as 0, an empty name as ""); a stored chat always takes IsGroup, takes
  // Name when it is not empty and each optional field that is present.
  // "chat update without chat_id" when ChatID is empty; nothing is written.
  base::Error UpsertChat(const base::Context& ctx, const model::ChatUpdate& update);

  // The live message, all or nothing in one transaction: writes the chat
  // row, stores the message unless its (chat, message id) pair is stored
  // already, and only when it was newly stored adjusts the unread counter of
  // the message's chat: a message that counts as a turn (model::CountsAsTurn)
  // sets it to 0 when it is the user's own and adds 1 otherwise. Returns
  // whether the message was newly stored; when two callers race with the same
  // message, exactly one gets true. Errors: "upsert chat: ...",
  // "insert message: ...", "update unread: ...", or the transaction's own.
  base::Result<bool> AddMessage(const base::Context& ctx, const model::ChatUpdate& update,
                                const model::Message& message);

  // A history-sync chunk, all or nothing in one transaction: writes every
  // chat update in order, then stores each message of a chat that the chunk
  // names (messages of other chats are skipped, stored or not). Unread
  // counters change only through the chunk's UnreadCount fields. Errors:
  // "upsert chat: ...", "insert message: ...", or the transaction's own.
  base::Result<HistoryResult> ApplyHistory(const base::Context& ctx, const model::HistoryBatch& batch);

  // Sets a stored chat's name, also to "". ErrNotFound() when the chat is
  // not stored.
  base::Error RenameChat(const base::Context& ctx, std::string_view chatID, std::string_view name);

  // Raises a stored chat's unread count to at least 1, as the phone shows a
  // chat marked unread; a chat not stored is left alone (no error).
  base::Error MarkUnread(const base::Context& ctx, std::string_view chatID);

  // Replaces a stored message's text, leaving everything else. ErrNotFound()
  // when the message is not stored.
  base::Error UpdateMessageText(const base::Context& ctx, std::string_view chatID, std::string_view messageID,
                                std::string_view text);

  // Deletes one message if it is stored; the chat row and its counter stay.
  base::Error DeleteMessage(const base::Context& ctx, std::string_view chatID, std::string_view messageID);

  // Deletes the chat's messages at or before upTo; the chat row and its
  // counter stay.
  base::Error ClearChat(const base::Context& ctx, std::string_view chatID, base::Instant upTo);

  // In one transaction: deletes the chat's messages at or before upTo, then
  // the chat row if no message of it remains. Returns whether the row went
  // (false, without error, for a chat that is not stored).
  base::Result<bool> DeleteChat(const base::Context& ctx, std::string_view chatID, base::Instant upTo);

  // ---- Chat queries ----
  //
  // A chat's last message is its newest message that counts as a turn
  // (text or media from either side, or the user's own reaction with text);
  // of equal timestamps the one stored later. Its pending messages are the
  // newest three incoming text or media messages strictly newer than the
  // user's last own turn (all incoming ones when there is none), oldest
  // first, texts shortened by model::Shorten; a chat whose last message is
  // the user's, or that has none, has no pending messages.

  // Every chat (archived ones only when includeArchived), newest last
  // message first, chats without one after them, ties by chat id; at most
  // `limit` chats when limit > 0. Without a limit, the chats and their
  // pending messages are read in one transaction. With one, the store
  // walks its record of each chat's last turn (kept by triggers on the
  // messages, in the writers' transactions) from the newest and reads only
  // the chats it returns, in one transaction, their pending messages after.
  base::Result<std::vector<model::Chat>> ListChats(const base::Context& ctx, bool includeArchived, std::int64_t limit);

  // The chats muted until a time, with that time (Unix seconds), in no
  // particular order; chats muted for good or not muted are left out.
  base::Result<std::vector<std::pair<std::string, std::int64_t>>> MuteEnds(const base::Context& ctx);

  // One chat, archived or not; ErrNotFound() when it is not stored.
  base::Result<model::Chat> GetChat(const base::Context& ctx, std::string_view chatID);

  // ---- Message queries ----

  // The newest `limit` messages (50 when limit <= 0) of every kind strictly
  // older than `before` (no bound when absent), oldest first; equal
  // timestamps in the order they were stored. Passing the oldest message's
  // Timestamp as the next `before` pages backwards without repeating a
  // message. A chat that is not stored gives an empty list.
  base::Result<std::vector<model::Message>> GetMessages(const base::Context& ctx, std::string_view chatID,
                                                        std::int64_t limit, std::optional<base::Instant> before);

  // The newest `limit` messages (50 when limit <= 0) that come strictly
  // before the message `beforeID` of the chat in the order above (time,
  // then storage order), oldest first: paging back from the oldest message
  // shown visits every message once, also where many share a millisecond.
  // ErrNotFound() when the chat holds no message `beforeID`.
  base::Result<std::vector<model::Message>> GetMessagesBeforeID(const base::Context& ctx, std::string_view chatID,
                                                                std::int64_t limit, std::string_view beforeID);

  // The chat's newest message of any kind; ErrNotFound() when it has none.
  base::Result<model::Message> LastMessage(const base::Context& ctx, std::string_view chatID);

  // One message; ErrNotFound() when it is not stored.
  base::Result<model::Message> GetMessage(const base::Context& ctx, std::string_view chatID,
                                          std::string_view messageID);

  // For the one-to-one chats among chatIDs, the times of their text and
  // media messages (both sides) at or after `since`, ascending. Chats with
  // no such message, group chats and chats that are not stored have no
  // entry. An empty chatIDs gives an empty map without touching the
  // database. The statement holds one placeholder per identifier.
  base::Result<std::map<std::string, std::vector<base::Instant>>> MessageTimes(const base::Context& ctx,
                                                                               std::span<const std::string> chatIDs,
                                                                               base::Instant since);

  // The activity days of the same messages: for each one-to-one chat among
  // chatIDs, the days (model::Day in `zone`) of its text and media messages
  // at or after `since`, in the messages' time order, each day left out
  // when it equals the one before it. That is MessageTimes turned into days,
  // without reading every message: the walk reads on through a day while it
  // has only a few more messages and otherwise seeks through the chat's
  // index to the first message of the next local day, so its cost follows
  // the number of days rather than of messages. Chats without such a
  // message, group chats and chats that are not stored have no entry; a
  // repeated identifier is read once. The chats are read in one
  // transaction, so the result reflects one state of the store.
  base::Result<std::map<std::string, std::vector<std::int64_t>>> ActivityDays(const base::Context& ctx,
                                                                              std::span<const std::string> chatIDs,
                                                                              base::Instant since,
                                                                              const base::TimeZone& zone);

  // The numbers of stored chats and messages.
  base::Result<RowCounts> Counts(const base::Context& ctx);

  // ---- Search ----
  //
  // The search index holds the text of text and media messages with text
  // (not reactions or system records), keyed by time (docs/search-index.md),
  // so that a page costs about its own hits. Triggers on the messages table
  // keep it in the writing statement's own transaction, so every write
  // above (and Reset) leaves it exact. A store opened from a version without
  // the index, or with the earlier index keyed by rowid, gets the empty
  // index and its triggers at once: messages stored from then on are
  // indexed as they are written, the older ones by BuildSearchIndex, in
  // batches.

  // Messages whose text holds every word of `query` (split at white space),
  // in any order, the last word also as the beginning of a longer word;
  // case and Latin diacritics are ignored, and text in scripts written
  // without spaces matches a word as a run of characters. FTS5 syntax in
  // the query has no meaning: quotes, "*", "AND", "(" and ":" are plain
  // characters, and a word of punctuation alone matches nothing. Only the
  // chat `chatID` when it is not empty. At most `limit` hits (50 when
  // limit <= 0), newest first (of equal timestamps the one stored later),
  // after `cursor` when it is not empty. Paging with each page's
  // next_cursor returns every hit exactly once, also when timestamps are
  // equal. The caller rejects a blank query; here it matches nothing.
  // Errors: ErrSearchIndexBuilding() while older messages are still being
  // indexed, ErrInvalidCursor() for a cursor not made here (also one of the
  // form an earlier version made), SQLite's.
  base::Result<SearchPage> SearchMessages(const base::Context& ctx, std::string_view query, std::string_view chatID,
                                          std::int64_t limit, std::string_view cursor);

  // Indexes the next batch of at most `batch` older messages (by storage
  // order), each batch one transaction, and returns how far the index is;
  // complete once nothing is left (then it writes nothing). After an
  // upgrade from the index keyed by rowid, the first call drops that index
  // and indexes nothing. Safe to call beside every other operation and
  // from another process at once.
  base::Result<SearchIndexProgress> BuildSearchIndex(const base::Context& ctx, std::int64_t batch);

  // How far the index is, without building.
  base::Result<SearchIndexProgress> SearchIndexState(const base::Context& ctx);

  // Replaces the clock that decides whether a chat is muted now. Tests only:
  // call before the store is shared between threads.
  void SetNowForTesting(std::function<base::Instant()> now) { now_ = std::move(now); }

  // The pool the store runs on, for tests that look at the database itself
  // (an in-memory store has no file another handle could open).
  base::sqlite::DB& DBForTesting() { return *db_; }

 private:
  Store(std::unique_ptr<base::sqlite::DB> db, std::string resetDSN);
  static base::Result<std::unique_ptr<Store>> openPrepared(const base::Context& ctx, const std::string& path,
                                                           const std::string& file);

  // Reads one row of a chat query (without pending messages).
  base::Result<model::Chat> scanChat(base::sqlite::Scanner& row) const;
  // ListChats without a limit: every chat, each read with its pending
  // messages, then sorted.
  base::Result<std::vector<model::Chat>> listAllChats(const base::Context& ctx, bool includeArchived);
  // Fills PendingMessages of every chat in `chats` (an empty list for those
  // that cannot have any), reading only the chats that can.
  base::Error fillPending(const base::Context& ctx, std::span<model::Chat> chats);

  // Constant after Open (but see SetNowForTesting); the pool is thread-safe.
  std::unique_ptr<base::sqlite::DB> db_;
  // How Reset reaches the file: the pool's settings with temporary files on
  // disk; empty for an in-memory store, which Reset empties on the pool.
  std::string resetDSN_;
  std::function<base::Instant()> now_;
};

}  // namespace ferrylink::store
