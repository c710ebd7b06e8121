#include "internal/store/store.h"

#include <fmt/format.h>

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
    "CREATE INDEX IF NOT EXISTS messages_chat_ts ON messages(chat_id, timestamp);";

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
  // The pool keeps a private in-memory database to one connection itself.
  auto db = base::sqlite::DB::Open(DSN(path));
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

base::Error Store::Reset(const base::Context& ctx) {
  return ExecError(db_->Exec(ctx, "DELETE FROM messages; DELETE FROM chats;"));
}

}  // namespace ferrylink::store
