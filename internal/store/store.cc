#include "internal/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/base/private_dir.h"
#include "internal/store/internal.h"

namespace ferrylink::store {

namespace {

// Whether message `row` ("new" or "old" in a trigger) lies in the range of
// older messages still to be indexed (search_backfill).
#define FL_WAITING(row) "EXISTS (SELECT 1 FROM search_backfill WHERE " row ".rowid > done AND " row ".rowid <= upto)"

// The first search key of the millisecond of `ts` (an SQL expression): the
// time clamped to +-2^47 ms (past the year 6000) so that the product fits.
#define FL_KEY_BASE(ts) "(max(-140737488355328, min(" ts ", 140737488355327)) * 65536)"

// The next search key the triggers hand out in the millisecond of `ts`:
// one past the largest in the upper half of its counters, or the first of
// that half. The builder (search.cc) hands out the lower half, to older
// messages, so that of equal times these sort before every later one.
// Each half holds 32,768 messages of one millisecond.
#define FL_NEXT_KEY(ts)                                                                                            \
  "coalesce((SELECT max(key) + 1 FROM search_keys WHERE key BETWEEN " FL_KEY_BASE(ts) " + 32768 AND " FL_KEY_BASE( \
      ts) " + 65535), " FL_KEY_BASE(ts) " + 32768)"

// The search key of message `row`, found among the keys of its
// millisecond (a row of search_keys WHERE ...).
#define FL_KEY_OF(row)                                              \
  "key BETWEEN " FL_KEY_BASE(row ".timestamp") " AND " FL_KEY_BASE( \
      row ".timestamp") " + 65535 AND message_rowid = " row ".rowid"

// The index entry of message `row` with its key, when it has text: the
// values the entry was made from, which a deletion must name again.
#define FL_ENTRY(row) \
  "SELECT key, " row ".text, hex(" row ".chat_id) FROM search_keys WHERE " FL_KEY_OF(row) " AND " row ".text <> ''"

// Run as one call on every open; IF NOT EXISTS keeps an existing file as it is.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS chats ("
    " chat_id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL DEFAULT '',"
    " is_group INTEGER NOT NULL DEFAULT 0,"
    " archived INTEGER NOT NULL DEFAULT 0,"
    " muted_until INTEGER NOT NULL DEFAULT 0,"
    " unread_count INTEGER NOT NULL DEFAULT 0 );"
    "CREATE TABLE IF NOT EXISTS messages ("
    " chat_id TEXT NOT NULL REFERENCES chats(chat_id) ON DELETE CASCADE,"
    " message_id TEXT NOT NULL,"
    " sender_id TEXT NOT NULL,"
    " from_me INTEGER NOT NULL,"
    " timestamp INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " text TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY (chat_id, message_id) );"
    "CREATE INDEX IF NOT EXISTS messages_chat_ts ON messages(chat_id, timestamp);"
    // The partial indexes serve the reads in statements.h, which says why
    // each has the keys and condition it has. IF NOT EXISTS gives an older
    // store them on its next open; messages_chat_sent, an earlier build's
    // index of own text and media by kind, has given way to
    // messages_chat_own_talk.
    "CREATE INDEX IF NOT EXISTS messages_chat_turns ON messages(chat_id, timestamp) "
    "WHERE kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '');"
    "CREATE INDEX IF NOT EXISTS messages_chat_own_talk ON messages(chat_id, from_me, timestamp) "
    "WHERE from_me = 1 AND kind IN ('text', 'media');"
    "CREATE INDEX IF NOT EXISTS messages_chat_own_reactions ON messages(chat_id, from_me, timestamp) "
    "WHERE kind = 'reaction' AND from_me = 1 AND text <> '';"
    "DROP INDEX IF EXISTS messages_chat_sent;"
    "CREATE INDEX IF NOT EXISTS messages_chat_talk ON messages(chat_id, timestamp) "
    "WHERE kind IN ('text', 'media');"
    // The search index (search.cc). Every text and media message has a
    // search key, which orders the messages by time: the timestamp in
    // milliseconds times 2^16 plus a counter within that millisecond, so
    // that of equal times the message stored later has the larger key (the
    // triggers count from 2^15 up; the builder, which keys the messages a
    // store held before, counts from 0 in storage order). A message's key
    // is found among those of its millisecond, which spares search_keys an
    // index of its own on message_rowid. The index keeps no column sizes
    // (columnsize = 0): nothing ranks the hits, and a snippet counts the
    // tokens of its row's text. The index holds
    // the text of those with text, and each one's chat id (hex, one token),
    // under the key: FTS5 hands out the hits of a query in key order and
    // stops at the limit, and a chat filter is one more term. Its content
    // is read through search_content, so that snippets read the text from
    // messages.
    //
    // search_backfill, one row or none, names the rowids (done, upto] that a
    // store which gained the index already held and that are not keyed yet.
    // A message has a key exactly when it is text or media and its rowid
    // lies outside that range; it is in the index when, besides, its text
    // is not empty. The triggers remove the entry of a message with a key
    // only, from the values it was made from, since removing an entry that
    // was not made would damage the index.
    "CREATE TABLE IF NOT EXISTS search_backfill ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), done INTEGER NOT NULL, upto INTEGER NOT NULL );"
    "CREATE TABLE IF NOT EXISTS search_keys ( key INTEGER PRIMARY KEY, message_rowid INTEGER NOT NULL );"
    "CREATE VIEW IF NOT EXISTS search_content AS SELECT k.key AS key, m.text AS text, hex(m.chat_id) AS chat"
    " FROM search_keys k JOIN messages m ON m.rowid = k.message_rowid WHERE m.text <> '';"
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5("
    " text, chat, content = 'search_content', content_rowid = 'key', tokenize = 'ferrylink', prefix = '3',"
    " columnsize = 0 );"
    "CREATE TRIGGER IF NOT EXISTS messages_fts_insert AFTER INSERT ON messages"
    " WHEN new.kind IN ('text', 'media') AND NOT " FL_WAITING("new") " BEGIN"
    " INSERT INTO search_keys (key, message_rowid) VALUES (" FL_NEXT_KEY("new.timestamp") ", new.rowid);"
    " INSERT INTO messages_fts (rowid, text, chat) " FL_ENTRY("new") ";"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages WHEN old.kind IN ('text', 'media') BEGIN"
    " INSERT INTO messages_fts (messages_fts, rowid, text, chat) SELECT 'delete', * FROM (" FL_ENTRY("old") ");"
    " DELETE FROM search_keys WHERE " FL_KEY_OF("old") ";"
    " END;"
    // Fires only when a value the index depends on changed: a history
    // sync writes many rows again as they are. The program changes text
    // alone; a message given another time or kind is keyed anew, as the
    // newest of its millisecond.
    "CREATE TRIGGER IF NOT EXISTS messages_fts_update AFTER UPDATE OF chat_id, timestamp, kind, text ON messages"
    " WHEN old.text IS NOT new.text OR old.chat_id IS NOT new.chat_id OR old.timestamp IS NOT new.timestamp"
    " OR old.kind IS NOT new.kind BEGIN"
    " INSERT INTO messages_fts (messages_fts, rowid, text, chat) SELECT 'delete', * FROM (" FL_ENTRY("old") ");"
    " DELETE FROM search_keys WHERE " FL_KEY_OF("old") " AND (old.timestamp IS NOT new.timestamp OR"
    " new.kind NOT IN ('text', 'media'));"
    " INSERT INTO search_keys (key, message_rowid) SELECT " FL_NEXT_KEY("new.timestamp") ", new.rowid"
    " WHERE new.kind IN ('text', 'media') AND NOT " FL_WAITING("new")
    " AND NOT EXISTS (SELECT 1 FROM search_keys WHERE " FL_KEY_OF("new") ");"
    " INSERT INTO messages_fts (rowid, text, chat) " FL_ENTRY("new") ";"
    " END;";

// The search index of version 4, keyed by the messages' rowids: its
// triggers are dropped and the table renamed on upgrade, in the upgrade's
// transaction (cheap), and the table is dropped by the first step of the
// build (search.cc), which rewrites its pages.
constexpr std::string_view kRetireRowidSearch =
    "DROP TRIGGER IF EXISTS messages_fts_insert; DROP TRIGGER IF EXISTS messages_fts_delete;"
    "DROP TRIGGER IF EXISTS messages_fts_update; ALTER TABLE messages_fts RENAME TO search_retired;";

// Run in the upgrade's transaction when the store had no search index: the
// messages it holds are left to BuildSearchIndex.
constexpr std::string_view kStartBackfill =
    "INSERT INTO search_backfill (id, done, upto) SELECT 1, 0, (SELECT max(rowid) FROM messages) "
    "WHERE EXISTS (SELECT 1 FROM messages)";

#undef FL_ENTRY
#undef FL_KEY_OF
#undef FL_NEXT_KEY
#undef FL_KEY_BASE
#undef FL_WAITING

// Whether message `row` counts as a turn: FL_TURN (statements.h) on a
// trigger's row.
#define FL_ROW_TURN(row) \
  "(" row ".kind IN ('text', 'media') OR (" row ".kind = 'reaction' AND " row ".from_me = 1 AND " row ".text <> ''))"

// Whether message `row` is newer, by time and then storage order, than the
// turn recorded for its chat, or its chat has none recorded.
#define FL_NEWER_THAN_RECORDED(row)                                                                \
  "NOT EXISTS (SELECT 1 FROM chat_last_turn WHERE chat_id = " row ".chat_id AND (timestamp > " row \
  ".timestamp OR (timestamp = " row ".timestamp AND message_rowid > " row ".rowid)))"

// The newest turn of chat `chat` (an SQL expression) by time, then storage
// order, as a row of chat_last_turn: a seek into messages_chat_turns.
#define FL_LAST_TURN_OF(chat)                                                               \
  "SELECT chat_id, timestamp, rowid FROM messages WHERE chat_id = " chat                    \
  " AND (kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '')) " \
  "ORDER BY timestamp DESC, rowid DESC LIMIT 1"

// Each chat's last turn, kept by triggers in the writing transaction, so
// that the chat list with a limit walks chat_last_turn_order from the
// newest and reads only the chats it returns (chats.cc). A chat without a
// turn has no row.
//
// The triggers are what every write of a message pays, a history sync a
// thousand times a chunk, so each tests first, from the row alone where it
// can, whether the write can change the recorded turn at all. A message
// that becomes a turn newer than the recorded one (inserted, or edited into
// a turn, a later time or another chat) takes its place; most of a history
// sync is older than what the chats hold and writes nothing here. Only a
// write that may take the recorded turn away (its deletion, or an edit that
// makes it no turn, older or another chat's) reads the chat's newest turn
// again. An edit of a turn's text alone, or one that leaves every value as
// it was, does neither.
//
// A history chunk's inserts run with the triggers off; the chunk records
// its chats' newest turns in one statement after them (kChunkLastTurns).
//
// An earlier build re-read both chats' newest turns on every edit and wrote
// the recorded turn on every insert through a conditional upsert; its
// triggers give way to these when a store is opened, after these exist, so
// that no write goes without upkeep in between (the two sets agree).
constexpr std::string_view kLastTurns =
    "CREATE TABLE IF NOT EXISTS chat_last_turn ("
    " chat_id TEXT PRIMARY KEY, timestamp INTEGER NOT NULL, message_rowid INTEGER NOT NULL );"
    "CREATE INDEX IF NOT EXISTS chat_last_turn_order ON chat_last_turn(timestamp DESC, chat_id);"
    "CREATE TRIGGER IF NOT EXISTS chat_last_turn_insert_newer AFTER INSERT ON messages"
    " WHEN " FL_ROW_TURN("new") " AND " FL_NEWER_THAN_RECORDED("new") " BEGIN"
    " INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) VALUES (new.chat_id, new.timestamp, new.rowid)"
    " ON CONFLICT (chat_id) DO UPDATE SET timestamp = excluded.timestamp, message_rowid = excluded.message_rowid;"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS chat_last_turn_delete AFTER DELETE ON messages"
    " WHEN old.rowid = (SELECT message_rowid FROM chat_last_turn WHERE chat_id = old.chat_id) BEGIN"
    " DELETE FROM chat_last_turn WHERE chat_id = old.chat_id;"
    " INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) " FL_LAST_TURN_OF("old.chat_id") ";"
    " END;"
    // Moved forward: a turn now that was none, or in another chat, or at a
    // later time. Whether it overtakes the recorded turn is then read.
    "CREATE TRIGGER IF NOT EXISTS chat_last_turn_update_newer AFTER UPDATE OF chat_id, from_me, timestamp, kind, text"
    " ON messages WHEN " FL_ROW_TURN("new") " AND (NOT " FL_ROW_TURN("old") " OR old.chat_id IS NOT new.chat_id"
    " OR new.timestamp > old.timestamp) AND " FL_NEWER_THAN_RECORDED("new") " BEGIN"
    " INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) VALUES (new.chat_id, new.timestamp, new.rowid)"
    " ON CONFLICT (chat_id) DO UPDATE SET timestamp = excluded.timestamp, message_rowid = excluded.message_rowid;"
    " END;"
    // Moved back: a turn that is none now, or in another chat, or at an
    // earlier time. Only the recorded turn's chat needs reading again.
    "CREATE TRIGGER IF NOT EXISTS chat_last_turn_update_gone AFTER UPDATE OF chat_id, from_me, timestamp, kind, text"
    " ON messages WHEN " FL_ROW_TURN("old") " AND (NOT " FL_ROW_TURN("new") " OR old.chat_id IS NOT new.chat_id"
    " OR new.timestamp < old.timestamp)"
    " AND old.rowid = (SELECT message_rowid FROM chat_last_turn WHERE chat_id = old.chat_id) BEGIN"
    " DELETE FROM chat_last_turn WHERE chat_id = old.chat_id;"
    " INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) " FL_LAST_TURN_OF("old.chat_id") ";"
    " END;"
    "DROP TRIGGER IF EXISTS chat_last_turn_insert;"
    "DROP TRIGGER IF EXISTS chat_last_turn_update;";

// The last turns of a history chunk's inserts (rowids past ?1), made with
// the triggers off: each chat's newest new turn, by time and then storage
// order, takes the recorded turn's place when it is newer. What the insert
// trigger would leave after the chunk's rows one by one, since each of
// those kept the newer of the recorded turn and its own row. NOT INDEXED:
// the rowid range is the chunk's; the planner would rather walk a partial
// index of turns.
constexpr std::string_view kChunkLastTurns =
    "INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) SELECT chat_id, timestamp, rowid FROM "
    "(SELECT chat_id, timestamp, rowid, row_number() OVER (PARTITION BY chat_id ORDER BY timestamp DESC, rowid DESC) "
    "AS n FROM messages NOT INDEXED WHERE rowid > ?1 AND " FL_ROW_TURN("messages") ") AS newest WHERE n = 1 AND "
    FL_NEWER_THAN_RECORDED("newest") " ON CONFLICT (chat_id) DO UPDATE SET timestamp = excluded.timestamp, "
    "message_rowid = excluded.message_rowid";

// Run in the upgrade's transaction when the store had no chat_last_turn.
constexpr std::string_view kFillLastTurns =
    "INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) SELECT m.chat_id, m.timestamp, m.rowid "
    "FROM chats c JOIN messages m ON m.rowid = (SELECT rowid FROM messages WHERE chat_id = c.chat_id AND "
    "(kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '')) "
    "ORDER BY timestamp DESC, rowid DESC LIMIT 1)";

#undef FL_LAST_TURN_OF
#undef FL_NEWER_THAN_RECORDED
#undef FL_ROW_TURN

// Every table of the schema above, dropped by Reset before the schema is
// made again; an older version's index that the build had still to drop
// (search_retired) goes too.
constexpr std::string_view kDropAll =
    "DROP TABLE IF EXISTS messages; DROP VIEW IF EXISTS search_content; DROP TABLE IF EXISTS messages_fts;"
    "DROP TABLE IF EXISTS search_retired; DROP TABLE IF EXISTS search_keys; DROP TABLE IF EXISTS search_backfill;"
    "DROP TABLE IF EXISTS chat_last_turn; DROP TABLE IF EXISTS chats;";

constexpr std::string_view kMemory = ":memory:";

// The version of the schema above, kept in the file's header (PRAGMA
// user_version). Stores written before it was recorded read 0; their
// tables are this program's if they pass the checks below, and they are
// brought up to date (indexes built, the version stamped) like any older
// store. Raise it with every change to the script. Version 4 added the
// search index and the chats' last turns; version 5 keys the search index
// by time (search_keys).
constexpr std::int64_t kSchemaVersion = 5;
constexpr std::int64_t kFirstWithSearch = 4;
constexpr std::int64_t kFirstWithSearchKeys = 5;

// The columns of each table; every insert fills all of them, so a store
// that lacks one cannot take a single row, and another column it must fill
// (NOT NULL without a default) would fail every insert just the same.
struct TableColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
const std::vector<TableColumns>& programTables() {
  static const auto* tables = new std::vector<TableColumns>{
      {"chats", {"chat_id", "name", "is_group", "archived", "muted_until", "unread_count"}},
      {"messages", {"chat_id", "message_id", "sender_id", "from_me", "timestamp", "kind", "text"}},
  };
  return *tables;
}

// What a look at a database found: its schema version, and why this
// program cannot write it ("" when it can, also when it is empty).
struct Inspection {
  std::int64_t version = 0;
  std::string problem;
};

// Reads the version and the columns of the program's tables; writes
// nothing. Errors: SQLite's (a file that is not a database or is damaged
// shows here) or the context's.
base::Result<Inspection> inspect(base::sqlite::Executor& q, const base::Context& ctx) {
  Inspection in;
  if (base::Error err = q.QueryRow(ctx, "PRAGMA user_version").Scan(in.version)) return base::Fail(err);
  if (in.version > kSchemaVersion) {
    in.problem =
        fmt::format("schema version {} is newer than this program's {}; upgrade ferrylink", in.version, kSchemaVersion);
    return in;
  }
  if (in.version < 0) {
    in.problem = fmt::format("schema version {} was not written by ferrylink", in.version);
    return in;
  }
  std::vector<std::string_view> missing;
  for (const TableColumns& t : programTables()) {
    auto rows = q.Query(ctx, "SELECT name, \"notnull\", dflt_value IS NOT NULL FROM pragma_table_info(?)", t.table);
    if (!rows) return base::Fail(rows.error());
    std::vector<std::string> present;
    std::vector<std::string> unfilled;  // not the program's, NOT NULL, no default
    while (rows->Next()) {
      std::string name;
      bool notNull = false, hasDefault = false;
      if (base::Error err = rows->Scan(name, notNull, hasDefault)) return base::Fail(err);
      bool ours = std::find(t.columns.begin(), t.columns.end(), name) != t.columns.end();
      if (!ours && notNull && !hasDefault) unfilled.push_back(name);
      present.push_back(std::move(name));
    }
    if (base::Error err = rows->Err()) return base::Fail(err);
    if (present.empty()) {
      missing.push_back(t.table);
      continue;
    }
    for (std::string_view column : t.columns) {
      if (std::find(present.begin(), present.end(), column) == present.end()) {
        in.problem = fmt::format("table {} has no column \"{}\"", t.table, column);
        return in;
      }
    }
    if (!unfilled.empty()) {
      in.problem = fmt::format("table {} has column \"{}\" NOT NULL without a default, which ferrylink does not fill",
                               t.table, unfilled.front());
      return in;
    }
  }
  // Neither table: a new or empty database, which gets them. One without
  // the other: not this program's store, or a damaged one.
  if (missing.size() == 1) in.problem = fmt::format("table {} is missing", missing.front());
  return in;
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::Sentinel("not found");
  return e;
}

std::string DSN(std::string_view path) {
  std::string out = "file:";
  out.reserve(out.size() + path.size() + 120);
  for (std::size_t i = 0; i < path.size(); ++i) {
    char ch = path[i];
    // SQLite reads "%XX" escapes in the path, ends it at "?" or "#", and
    // takes "file://" to start a host name; everything else passes as is.
    bool escape = ch == '%' || ch == '?' || ch == '#' || (i == 1 && ch == '/' && path[0] == '/');
    if (escape) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    } else {
      out.push_back(ch);
    }
  }
  out += "?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=secure_delete%28ON%29";
  if (path != kMemory) out += "&_pragma=journal_mode%28WAL%29";
  return out;
}

base::Error RecordChunkLastTurns(const base::Context& ctx, execer& tx, std::int64_t from) {
  return ExecError(tx.Exec(ctx, kChunkLastTurns, from));
}

base::Error requireRow(const base::Result<base::sqlite::ExecResult>& result) {
  if (!result) return result.error();
  if (result->rows_affected == 0) return ErrNotFound();
  return base::Error();
}

namespace {

// `err` with the database file's name in front, so that the user learns
// which file is damaged or refused; the context's own errors are not about
// the file and stay as they are, and an in-memory database has no file.
base::Error naming(const std::string& file, base::Error err) {
  if (file.empty() || base::Is(err, base::Canceled()) || base::Is(err, base::DeadlineExceeded())) return err;
  return base::Error::Wrap(file, err);
}

// Looks at the file at `path` as it is, on a connection of its own that
// leaves out the write-ahead-log setting (which would rewrite the header of
// a file in another journal mode), so that a store that is refused is left
// byte for byte as it was. Returns its schema version; errors: "create
// schema: <cause>" when it cannot be read, or the reason it is refused.
base::Result<std::int64_t> lookAt(const base::Context& ctx, const std::string& path) {
  constexpr std::string_view kWal = "&_pragma=journal_mode%28WAL%29";
  std::string dsn = DSN(path);
  if (dsn.ends_with(kWal)) dsn.resize(dsn.size() - kWal.size());
  auto db = base::sqlite::DB::Open(dsn);
  if (!db) return base::Fail(base::Error::Wrap("open store", db.error()));
  base::Result<Inspection> found = inspect(**db, ctx);
  (void)(*db)->Close();
  if (!found) return base::Fail(base::Error::Wrap("create schema", found.error()));
  if (!found->problem.empty()) return base::Fail(base::Error::New(found->problem));
  return found->version;
}

// Creates what is missing of the tables, indexes and triggers (kSchema,
// then kLastTurns); every statement is IF NOT EXISTS.
base::Error makeSchema(const base::Context& ctx, base::sqlite::Executor& db) {
  base::Error err = ExecError(db.Exec(ctx, kSchema));
  if (!err) err = ExecError(db.Exec(ctx, kLastTurns));
  return err;
}

// Creates what is missing of the schema. A current store needs no write
// (every statement is IF NOT EXISTS), so it takes no write lock; an older or
// new one is checked again, brought up to date and stamped with the version
// in one transaction, since another process may have opened it meanwhile.
base::Error createSchema(const base::Context& ctx, base::sqlite::DB& db, std::int64_t version) {
  if (version == kSchemaVersion) {
    base::Error err = makeSchema(ctx, db);
    return base::Error::Wrap("create schema", err);
  }
  auto tx = db.Begin(ctx, base::sqlite::TxMode::kImmediate);
  if (!tx) return base::Error::Wrap("create schema", tx.error());
  base::Result<Inspection> found = inspect(*tx, ctx);
  if (!found) return base::Error::Wrap("create schema", found.error());
  if (!found->problem.empty()) return base::Error::New(found->problem);
  // Which search index is there already: a version 0 store may have been
  // written by a build that had one, keyed by time (search_keys) or by
  // rowid (messages_fts alone).
  bool hadSearchKeys = false, hadRowidSearch = false, hadMessages = false, hadLastTurns = false;
  if (found->version < kFirstWithSearchKeys) {
    auto exists = [&](std::string_view table, bool& out) {
      std::int64_t n = 0;
      base::Error err =
          tx->QueryRow(ctx, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?", table).Scan(n);
      out = n > 0;
      return err;
    };
    base::Error err = exists("search_keys", hadSearchKeys);
    if (!err) err = exists("messages_fts", hadRowidSearch);
    if (!err) err = exists("chat_last_turn", hadLastTurns);
    hadRowidSearch = hadRowidSearch && !hadSearchKeys;
    if (!err && hadRowidSearch) err = tx->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM messages)").Scan(hadMessages);
    if (err) return base::Error::Wrap("create schema", err);
  }
  // The index keyed by rowid gives way; an empty one goes at once.
  base::Error err;
  if (hadRowidSearch) err = ExecError(tx->Exec(ctx, kRetireRowidSearch));
  if (!err && hadRowidSearch && !hadMessages) err = ExecError(tx->Exec(ctx, "DROP TABLE search_retired"));
  if (!err) err = makeSchema(ctx, *tx);
  // Every message the store holds waits for the build, also those a
  // build of the rowid index had left waiting.
  if (!err && found->version < kFirstWithSearchKeys && !hadSearchKeys) {
    err = ExecError(tx->Exec(ctx, "DELETE FROM search_backfill"));
    if (!err) err = ExecError(tx->Exec(ctx, kStartBackfill));
  }
  if (!err && found->version < kFirstWithSearch && !hadLastTurns) err = ExecError(tx->Exec(ctx, kFillLastTurns));
  if (!err) err = ExecError(tx->Exec(ctx, fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
  if (!err) err = tx->Commit();
  return base::Error::Wrap("create schema", err);
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& path) {
  if (path == kMemory) return openPrepared(ctx, path, "");
  base::Result<std::string> real = base::PreparePrivateDatabase(path);
  if (!real) return base::Fail(base::Error::Wrap("open store", real.error()));
  return openPrepared(ctx, *real, std::filesystem::path(path).filename().string());
}

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const base::PrivateDir& dir,
                                                 std::string_view name) {
  base::Result<std::string> real = dir.PrepareDatabase(name);
  if (!real) return base::Fail(base::Error::Wrap("open store", real.error()));
  return openPrepared(ctx, *real, std::string(name));
}

// `path` has been checked and made the owner's alone (a new file is created
// 0600 before SQLite opens it, and SQLite gives the side files it creates the
// database's mode), or it is ":memory:". `file` is the name errors begin with.
base::Result<std::unique_ptr<Store>> Store::openPrepared(const base::Context& ctx, const std::string& path,
                                                         const std::string& file) {
  RegisterSearchTokenizer();
  std::int64_t version = 0;  // a private in-memory database starts empty
  if (path != kMemory) {
    auto found = lookAt(ctx, path);
    if (!found) return base::Fail(naming(file, found.error()));
    version = *found;
  }
  // The log is copied into the database once it holds 4,000 pages (16 MiB
  // at the default page size) rather than SQLite's 1,000: a history sync
  // writes the same index pages again chunk after chunk, and one copy
  // writes each of them once, however often the log holds it.
  //
  // Temporary files are kept in memory. A write to messages (outside a
  // history chunk's inserts) fires the triggers of the chats' last turns
  // and of the search index, so inside a
  // transaction SQLite keeps the pages each such statement changes in a
  // statement journal, to undo that statement alone should it fail. That
  // journal moves to a temporary file once one statement outgrows 64 KiB
  // and stays there for the transaction: a history chunk then made two
  // system calls per changed page for every message, most of what the
  // triggers added to its time. In memory it holds one statement's pages
  // at a time.
  std::string dsn = DSN(path);
  if (path != kMemory) dsn += "&_pragma=wal_autocheckpoint%284000%29";
  std::string resetDSN = path != kMemory ? dsn : "";
  dsn += "&_pragma=temp_store%282%29";
  // The pool keeps a private in-memory database to one connection itself.
  auto db = base::sqlite::DB::Open(dsn);
  if (!db) return base::Fail(naming(file, base::Error::Wrap("open store", db.error())));
  (*db)->CheckpointInBackground();
  if (base::Error err = createSchema(ctx, **db, version)) {
    (void)(*db)->Close();
    return base::Fail(naming(file, err));
  }
  return std::unique_ptr<Store>(new Store(std::move(*db), std::move(resetDSN)));
}

Store::Store(std::unique_ptr<base::sqlite::DB> db, std::string resetDSN)
    : db_(std::move(db)), resetDSN_(std::move(resetDSN)), now_(base::Now) {}

Store::~Store() = default;

base::Error Store::Close() { return db_->Close(); }

base::Error Store::DeferSyncs() { return db_->DeferSyncs(); }

base::Error Store::SyncDeferred(const base::Context& ctx) { return db_->SyncDeferred(ctx); }

base::Error Store::Reset(const base::Context& ctx) {
  // The tables go and are made anew, in one transaction, so that the store
  // is left either as it was or empty. Emptying them row by row, with every
  // index and the search index kept up one row at a time, took minutes on
  // a store of a million messages; a dropped table's pages are freed
  // wholesale (and zeroed: secure_delete). Dropping messages takes its
  // indexes and triggers with it; chats is referenced by nothing then.
  //
  // The transaction runs on a connection of its own whose temporary files
  // are on disk: the old content of every freed page is kept until the
  // commit, to undo a statement that fails, and the pool keeps such
  // journals in memory, where a store of a million messages would need
  // hundreds of MiB.
  std::unique_ptr<base::sqlite::DB> own;
  base::sqlite::DB* db = db_.get();
  if (!resetDSN_.empty()) {
    auto opened = base::sqlite::DB::Open(resetDSN_);
    if (!opened) return opened.error();
    own = std::move(*opened);
    db = own.get();
  }
  base::Error err = [&] {
    auto tx = db->Begin(ctx, base::sqlite::TxMode::kImmediate);
    if (!tx) return tx.error();
    base::Error e = ExecError(tx->Exec(ctx, kDropAll));
    if (!e) e = makeSchema(ctx, *tx);
    if (!e) e = tx->Commit();
    return e;
  }();
  if (own) {
    base::Error closed = own->Close();
    if (!err) err = closed;
  }
  return err;
}

}  // namespace ferrylink::store
