#include "internal/store/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/base/private_dir.h"
#include "internal/store/internal.h"

namespace ferrylink::store {

namespace {

// Whether the message `row` ("new" or "old" in a trigger) is in the search
// index: text or media with text, outside the range still to be indexed.
// search.cc tests the same when it builds.
#define FL_INDEXED(row)                                                                                                \
  "(" row ".kind IN ('text', 'media') AND " row ".text <> '' AND NOT EXISTS (SELECT 1 FROM search_backfill WHERE " row \
  ".rowid > done AND " row ".rowid <= upto))"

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
    // The search index (search.cc): the text of text and media messages,
    // keyed by the messages' rowid, its content read from messages itself.
    // search_backfill, one row or none, names the rowids (done, upto] that a
    // store which gained the index already held and that are not indexed
    // yet. A message is in the index exactly when it is text or media, its
    // text is not empty and its rowid lies outside that range; the triggers
    // test the same condition (FL_INDEXED in search.cc), so that they never
    // remove an entry that was not made, which would damage the index.
    "CREATE TABLE IF NOT EXISTS search_backfill ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), done INTEGER NOT NULL, upto INTEGER NOT NULL );"
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5("
    " text, content = 'messages', content_rowid = 'rowid', tokenize = 'ferrylink' );"
    "CREATE TRIGGER IF NOT EXISTS messages_fts_insert AFTER INSERT ON messages BEGIN"
    " INSERT INTO messages_fts (rowid, text) SELECT new.rowid, new.text WHERE " FL_INDEXED("new") ";"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages BEGIN"
    " INSERT INTO messages_fts (messages_fts, rowid, text) SELECT 'delete', old.rowid, old.text WHERE "
    FL_INDEXED("old") ";"
    " END;"
    "CREATE TRIGGER IF NOT EXISTS messages_fts_update AFTER UPDATE OF kind, text ON messages BEGIN"
    " INSERT INTO messages_fts (messages_fts, rowid, text) SELECT 'delete', old.rowid, old.text WHERE "
    FL_INDEXED("old") ";"
    " INSERT INTO messages_fts (rowid, text) SELECT new.rowid, new.text WHERE " FL_INDEXED("new") ";"
    " END;";

// Run in the upgrade's transaction when the store had no search index: the
// messages it holds are left to BuildSearchIndex.
constexpr std::string_view kStartBackfill =
    "INSERT INTO search_backfill (id, done, upto) SELECT 1, 0, (SELECT max(rowid) FROM messages) "
    "WHERE EXISTS (SELECT 1 FROM messages)";

#undef FL_INDEXED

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

// Run in the upgrade's transaction when the store had no chat_last_turn.
constexpr std::string_view kFillLastTurns =
    "INSERT INTO chat_last_turn (chat_id, timestamp, message_rowid) SELECT m.chat_id, m.timestamp, m.rowid "
    "FROM chats c JOIN messages m ON m.rowid = (SELECT rowid FROM messages WHERE chat_id = c.chat_id AND "
    "(kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '')) "
    "ORDER BY timestamp DESC, rowid DESC LIMIT 1)";

#undef FL_LAST_TURN_OF
#undef FL_NEWER_THAN_RECORDED
#undef FL_ROW_TURN

constexpr std::string_view kMemory = ":memory:";

// The version of the schema above, kept in the file's header (PRAGMA
// user_version). Stores written before it was recorded read 0; their
// tables are this program's if they pass the checks below, and they are
// brought up to date (indexes built, the version stamped) like any older
// store. Raise it with every change to the script. Version 4 added the
// search index and the chats' last turns.
constexpr std::int64_t kSchemaVersion = 4;
constexpr std::int64_t kFirstWithSearch = 4;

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

// Creates what is missing of the schema. A current store needs no write
// (every statement is IF NOT EXISTS), so it takes no write lock; an older or
// new one is checked again, brought up to date and stamped with the version
// in one transaction, since another process may have opened it meanwhile.
base::Error createSchema(const base::Context& ctx, base::sqlite::DB& db, std::int64_t version) {
  if (version == kSchemaVersion) {
    base::Error err = ExecError(db.Exec(ctx, kSchema));
    if (!err) err = ExecError(db.Exec(ctx, kLastTurns));
    return base::Error::Wrap("create schema", err);
  }
  auto tx = db.Begin(ctx, base::sqlite::TxMode::kImmediate);
  if (!tx) return base::Error::Wrap("create schema", tx.error());
  base::Result<Inspection> found = inspect(*tx, ctx);
  if (!found) return base::Error::Wrap("create schema", found.error());
  if (!found->problem.empty()) return base::Error::New(found->problem);
  // Whether the search index is there already: a version 0 store may
  // have been written by a build that had it.
  bool hadSearch = false, hadLastTurns = false;
  if (found->version < kFirstWithSearch) {
    std::int64_t n = 0;
    base::Error err =
        tx->QueryRow(ctx, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'messages_fts'").Scan(n);
    if (err) return base::Error::Wrap("create schema", err);
    hadSearch = n > 0;
    err = tx->QueryRow(ctx, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'chat_last_turn'")
              .Scan(n);
    if (err) return base::Error::Wrap("create schema", err);
    hadLastTurns = n > 0;
  }
  base::Error err = ExecError(tx->Exec(ctx, kSchema));
  if (!err) err = ExecError(tx->Exec(ctx, kLastTurns));
  if (!err && found->version < kFirstWithSearch && !hadSearch) err = ExecError(tx->Exec(ctx, kStartBackfill));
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
  // Temporary files are kept in memory. A write to messages fires the
  // triggers of the search index and the chats' last turns, so inside a
  // transaction SQLite keeps the pages each such statement changes in a
  // statement journal, to undo that statement alone should it fail. That
  // journal moves to a temporary file once one statement outgrows 64 KiB
  // and stays there for the transaction: a history chunk then made two
  // system calls per changed page for every message, most of what the
  // triggers added to its time. In memory it holds one statement's pages
  // at a time.
  std::string dsn = DSN(path);
  if (path != kMemory) dsn += "&_pragma=wal_autocheckpoint%284000%29";
  dsn += "&_pragma=temp_store%282%29";
  // The pool keeps a private in-memory database to one connection itself.
  auto db = base::sqlite::DB::Open(dsn);
  if (!db) return base::Fail(naming(file, base::Error::Wrap("open store", db.error())));
  if (base::Error err = createSchema(ctx, **db, version)) {
    (void)(*db)->Close();
    return base::Fail(naming(file, err));
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Store::Store(std::unique_ptr<base::sqlite::DB> db) : db_(std::move(db)), now_(base::Now) {}

Store::~Store() = default;

base::Error Store::Close() { return db_->Close(); }

base::Error Store::DeferSyncs() { return db_->DeferSyncs(); }

base::Error Store::SyncDeferred(const base::Context& ctx) { return db_->SyncDeferred(ctx); }

base::Error Store::Reset(const base::Context& ctx) {
  // With no message left, nothing is waiting to be indexed either.
  return ExecError(db_->Exec(
      ctx, "DELETE FROM messages; DELETE FROM chats; DELETE FROM search_backfill; DELETE FROM chat_last_turn;"));
}

}  // namespace ferrylink::store
