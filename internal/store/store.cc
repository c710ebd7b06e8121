#include "internal/store/store.h"

#include <fmt/format.h>

#include "internal/base/private_dir.h"
#include "internal/store/internal.h"

namespace ferrylink::store {

namespace {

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
    // Partial indexes whose conditions are, word for word, terms of the
    // queries (statements.h), so that SQLite seeks through them and reads
    // only the entries that qualify, from the index alone: the messages
    // that count as a turn (a chat's last message, newest first; the
    // pending messages after the user's newest own turn), the user's own
    // text and media (UserHasSent, and with the user's own reactions that
    // were not taken back, the newest own turn), and the conversational
    // messages by time (the activity walk and MessageTimes). Without them
    // the chat list scans each chat's messages row by row and activity
    // reads every message's row. from_me, the same in every entry of the
    // two indexes of own messages, is part of their keys so that the
    // planner, seeing two equality terms, prefers them to messages_chat_talk
    // and messages_chat_turns, through which it would have to read each row
    // to check from_me. IF NOT EXISTS gives an older store them on its next
    // open; messages_chat_sent, an earlier build's index of own text and
    // media by kind, has given way to messages_chat_own_talk.
    "CREATE INDEX IF NOT EXISTS messages_chat_turns ON messages(chat_id, timestamp) "
    "WHERE kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '');"
    "CREATE INDEX IF NOT EXISTS messages_chat_own_talk ON messages(chat_id, from_me, timestamp) "
    "WHERE from_me = 1 AND kind IN ('text', 'media');"
    "CREATE INDEX IF NOT EXISTS messages_chat_own_reactions ON messages(chat_id, from_me, timestamp) "
    "WHERE kind = 'reaction' AND from_me = 1 AND text <> '';"
    "DROP INDEX IF EXISTS messages_chat_sent;"
    "CREATE INDEX IF NOT EXISTS messages_chat_talk ON messages(chat_id, timestamp) "
    "WHERE kind IN ('text', 'media');";

constexpr std::string_view kMemory = ":memory:";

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

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& path) {
  if (path == kMemory) return openPrepared(ctx, path);
  base::Result<std::string> file = base::PreparePrivateDatabase(path);
  if (!file) return base::Fail(base::Error::Wrap("open store", file.error()));
  return openPrepared(ctx, *file);
}

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const base::PrivateDir& dir,
                                                 std::string_view name) {
  base::Result<std::string> file = dir.PrepareDatabase(name);
  if (!file) return base::Fail(base::Error::Wrap("open store", file.error()));
  return openPrepared(ctx, *file);
}

// `path` has been checked and made the owner's alone (a new file is created
// 0600 before SQLite opens it, and SQLite gives the side files it creates the
// database's mode), or it is ":memory:".
base::Result<std::unique_ptr<Store>> Store::openPrepared(const base::Context& ctx, const std::string& path) {
  // The log is copied into the database once it holds 4,000 pages (16 MiB
  // at the default page size) rather than SQLite's 1,000: a history sync
  // writes the same index pages again chunk after chunk, and one copy
  // writes each of them once, however often the log holds it.
  std::string dsn = DSN(path);
  if (path != kMemory) dsn += "&_pragma=wal_autocheckpoint%284000%29";
  // The pool keeps a private in-memory database to one connection itself.
  auto db = base::sqlite::DB::Open(dsn);
  if (!db) return base::Fail(base::Error::Wrap("open store", db.error()));
  // Connections are made on first use, so this is where a file that cannot
  // be created or is not a database shows.
  if (auto r = (*db)->Exec(ctx, kSchema); !r) {
    (void)(*db)->Close();
    return base::Fail(base::Error::Wrap("create schema", r.error()));
  }
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

Store::Store(std::unique_ptr<base::sqlite::DB> db) : db_(std::move(db)), now_(base::Now) {}

Store::~Store() = default;

base::Error Store::Close() { return db_->Close(); }

base::Error Store::DeferSyncs() { return db_->DeferSyncs(); }

base::Error Store::SyncDeferred(const base::Context& ctx) { return db_->SyncDeferred(ctx); }

base::Error Store::Reset(const base::Context& ctx) {
  return ExecError(db_->Exec(ctx, "DELETE FROM messages; DELETE FROM chats;"));
}

}  // namespace ferrylink::store
