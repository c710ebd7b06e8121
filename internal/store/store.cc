#include "internal/store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/io.h"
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

// Takes every permission but the owner's read and write from `path` if it
// is a regular file; creates it empty with those when it is missing and
// `create` is set. A file that cannot be opened here is left to SQLite,
// which reports it in its own words when the schema is written.
base::Error ownerOnly(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return base::Error();
  struct stat st;
  int rc = ::fstat(fd, &st);
  if (rc == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) rc = ::fchmod(fd, 0600);
  int saved = errno;
  ::close(fd);
  return rc == 0 ? base::Error() : base::ErrnoError("chmod " + path, saved);
}

// store.db holds every mirrored message, so it is its owner's alone
// whatever the umask and the data directory's mode. Creating it with 0600
// before SQLite opens it means it never exists with more; SQLite gives the
// write-ahead log's -wal and -shm files the database's mode when it creates
// them, and side files left by an earlier run are tightened here. SQLite
// keeps them beside the file a symbolic link leads to, so both places are
// seen to.
base::Error restrictToOwner(const std::string& path) {
  if (base::Error err = ownerOnly(path, /*create=*/true)) return err;
  std::vector<std::string> stems = {path};
  std::error_code ec;
  std::string target = std::filesystem::canonical(path, ec).string();
  if (!ec && target != path) stems.push_back(target);
  for (const std::string& stem : stems) {
    for (const char* side : {"-wal", "-shm"}) {
      if (base::Error err = ownerOnly(stem + side, /*create=*/false)) return err;
    }
  }
  return base::Error();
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
  out += "?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29";
  if (path != kMemory) out += "&_pragma=journal_mode%28WAL%29";
  return out;
}

base::Error requireRow(const base::Result<base::sqlite::ExecResult>& result) {
  if (!result) return result.error();
  if (result->rows_affected == 0) return ErrNotFound();
  return base::Error();
}

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& path) {
  if (path != kMemory) {
    if (base::Error err = restrictToOwner(path)) return base::Fail(base::Error::Wrap("open store", err));
  }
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
