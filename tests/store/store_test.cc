#include "internal/store/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/store/internal.h"
#include "internal/store/statements.h"
#include "testing/temp_dir.h"

namespace ferrylink::store {
namespace {

namespace fs = std::filesystem;
using base::sqlite::DB;

constexpr char kSettingsWal[] =
    "?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=secure_delete%28ON%29&_pragma=journal_mode%"
    "28WAL%29";

TEST(DSNTest, EscapesOnlyWhatWouldNameAnotherFile) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/data/store.db", std::string("file:/data/store.db") + kSettingsWal},
      {":memory:",
       "file::memory:?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=secure_delete%28ON%29"},
      {"/tmp/a b/c?d#e%f/store.db", std::string("file:/tmp/a b/c%3Fd%23e%25f/store.db") + kSettingsWal},
      {"//srv/store.db", std::string("file:/%2Fsrv/store.db") + kSettingsWal},
      {"rel/store.db", std::string("file:rel/store.db") + kSettingsWal},
  };
  for (const Case& c : cases) EXPECT_EQ(DSN(c.path), c.want) << c.path;
}

std::int64_t Count(DB& db, const std::string& sql) {
  std::int64_t n = -1;
  base::Error err = db.QueryRow(base::Background(), sql).Scan(n);
  EXPECT_FALSE(err) << sql << ": " << err.message();
  return n;
}

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class StoreOpenTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> MustOpen(const std::string& path) {
    auto s = Store::Open(ctx_, path);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // A second handle on the store's file, under the same settings; null
  // (with a failure) when it cannot be made.
  std::unique_ptr<DB> Raw(const std::string& path) {
    auto db = DB::Open(DSN(path));
    if (!db) {
      ADD_FAILURE() << db.error().message();
      return nullptr;
    }
    return std::move(*db);
  }

  testing::TempDir dir_;
  base::Context ctx_ = base::Background();
};

TEST_F(StoreOpenTest, DataDirectoryWithAwkwardCharactersHoldsTheFile) {
  for (std::string name : {"with blank", "with?query", "with#fragment", "with%41escape", "all ? # %25 "}) {
    fs::path data = dir_.path() / name;
    fs::create_directory(data);
    std::string path = (data / "store.db").string();
    auto store = MustOpen(path);
    ASSERT_NE(store, nullptr) << name;
    ASSERT_FALSE(store->Close());
    // Nothing was created beside the data directory, and the file inside it
    // (read under its plain name) holds the schema.
    EXPECT_EQ(Listing(dir_.path()), std::set<std::string>{name});
    auto plain = DB::Open(path);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(
        Count(**plain, "SELECT count(*) FROM sqlite_master WHERE name IN ('chats', 'messages', 'messages_chat_ts')"), 3)
        << name;
    (*plain)->Close();
    fs::remove_all(data);
  }
}

TEST_F(StoreOpenTest, ReopeningKeepsSchemaAndRows) {
  std::string path = dir_.File("store.db");
  auto store = MustOpen(path);
  auto raw = Raw(path);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->Exec(ctx_,
                        "INSERT INTO chats (chat_id) VALUES ('a'); "
                        "INSERT INTO messages VALUES ('a', 'm', 's', 0, 1, 'text', 'hi');"));
  const std::string schema = "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)";
  std::string before, after;
  ASSERT_FALSE(raw->QueryRow(ctx_, schema).Scan(before));
  ASSERT_FALSE(store->Close());
  store = MustOpen(path);
  ASSERT_FALSE(raw->QueryRow(ctx_, schema).Scan(after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM messages WHERE chat_id = 'a'"), 1);
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM chats"), 1);
}

TEST_F(StoreOpenTest, ConnectionsEnforceForeignKeysInWalMode) {
  std::string path = dir_.File("store.db");
  auto store = MustOpen(path);
  auto raw = Raw(path);
  ASSERT_NE(raw, nullptr);
  // A cursor left open keeps one connection busy, so the checks below run on
  // a second connection of the pool.
  auto held = raw->Query(ctx_, "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(held.has_value() && held->Next());
  std::string mode;
  ASSERT_FALSE(raw->QueryRow(ctx_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
  // The store's own connections leave copying the log into the database to
  // the pool's thread: their hook replaces SQLite's, which reads as 0.
  EXPECT_EQ(Count(store->DBForTesting(), "PRAGMA wal_autocheckpoint"), 0);
  EXPECT_EQ(Count(*raw, "PRAGMA wal_autocheckpoint"), 1000);
  // Deleted messages are overwritten, not left in free pages of the file.
  EXPECT_EQ(Count(store->DBForTesting(), "PRAGMA secure_delete"), 1);
  EXPECT_EQ(Count(*raw, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(raw->Exec(ctx_, "INSERT INTO messages VALUES ('nochat', 'm', 's', 0, 1, 'text', '')").error().message(),
            "FOREIGN KEY constraint failed");
  ASSERT_TRUE(raw->Exec(ctx_,
                        "INSERT INTO chats (chat_id) VALUES ('a'); "
                        "INSERT INTO messages VALUES ('a', 'm', 's', 0, 1, 'text', '');"
                        "DELETE FROM chats WHERE chat_id = 'a';"));
  EXPECT_EQ(Count(*raw, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(raw->OpenConnections(), 2);
}

// Looked at through the store's own pool: a second ":memory:" handle would
// be another, unrelated database.
TEST_F(StoreOpenTest, MemoryStoreEnforcesForeignKeysWithoutWal) {
  auto store = MustOpen(":memory:");
  ASSERT_NE(store, nullptr);
  DB& db = store->DBForTesting();
  std::string mode, file = "?";
  ASSERT_FALSE(db.QueryRow(ctx_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "memory");
  ASSERT_FALSE(db.QueryRow(ctx_, "SELECT file FROM pragma_database_list WHERE name = 'main'").Scan(file));
  EXPECT_EQ(file, "");  // no file behind it
  EXPECT_EQ(Count(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('chats', 'messages', 'messages_chat_ts')"), 3);
  auto orphan = db.Exec(ctx_, "INSERT INTO messages VALUES ('nochat', 'm', 's', 0, 1, 'text', '')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(db.Exec(ctx_,
                      "INSERT INTO chats (chat_id) VALUES ('a'); "
                      "INSERT INTO messages VALUES ('a', 'm', 's', 0, 1, 'text', '');"
                      "DELETE FROM chats WHERE chat_id = 'a';"));
  EXPECT_EQ(Count(db, "SELECT count(*) FROM messages"), 0);
}

TEST_F(StoreOpenTest, FailuresToCreateTheSchema) {
  std::ofstream(dir_.File("plain")) << "not a directory";
  std::ofstream(dir_.File("junk.db")) << std::string(4096, 'x');
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  struct Case {
    base::Context ctx;
    std::string path, want;
  } cases[] = {
      // The program runs as any user, root included, so "cannot be written"
      // is a parent that is not a directory rather than a mode bit.
      {ctx_, dir_.File("plain/store.db"), "open store: open " + dir_.File("plain") + ": Not a directory"},
      {ctx_, dir_.File("junk.db"), "junk.db: create schema: file is not a database"},
      {cancelled.ctx, dir_.File("store.db"), "create schema: context canceled"},
  };
  for (const Case& c : cases) {
    auto s = Store::Open(c.ctx, c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

// The program's tables as its first builds wrote them, with `changes` run
// after (SQL).
constexpr char kChatsTable[] =
    "CREATE TABLE chats ( chat_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', is_group INTEGER NOT NULL DEFAULT "
    "0, archived INTEGER NOT NULL DEFAULT 0, muted_until INTEGER NOT NULL DEFAULT 0, unread_count INTEGER NOT NULL "
    "DEFAULT 0 );";
constexpr char kMessagesTable[] =
    "CREATE TABLE messages ( chat_id TEXT NOT NULL REFERENCES chats(chat_id) ON DELETE CASCADE, message_id TEXT NOT "
    "NULL, sender_id TEXT NOT NULL, from_me INTEGER NOT NULL, timestamp INTEGER NOT NULL, kind TEXT NOT NULL, text "
    "TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, message_id) );";

// Writes a database at `path` with SQLite's own defaults (a rollback
// journal, as another program would leave it).
void WriteDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store the program cannot write safely is refused with a message that
// names the file and what is wrong, and nothing is written to it: not a
// byte of the file, and no file beside it.
TEST_F(StoreOpenTest, RefusesStoresItCannotWriteSafely) {
  const std::string both = std::string(kChatsTable) + kMessagesTable;
  const std::string messagesWithout =
      "CREATE TABLE messages ( chat_id TEXT NOT NULL, message_id TEXT NOT NULL, "
      "sender_id TEXT NOT NULL, from_me INTEGER NOT NULL, timestamp INTEGER NOT NULL, "
      "text TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, message_id) );";
  struct Case {
    std::string name, sql, want;
  } cases[] = {
      {"newer version", both + "PRAGMA user_version = 7;",
       "store.db: schema version 7 is newer than this program's 5; upgrade ferrylink"},
      {"extra NOT NULL column without default",
       std::string(kChatsTable) +
           "CREATE TABLE messages ( chat_id TEXT NOT NULL, message_id TEXT NOT NULL, sender_id TEXT NOT NULL, from_me "
           "INTEGER NOT NULL, timestamp INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL DEFAULT '', origin "
           "TEXT NOT NULL, PRIMARY KEY (chat_id, message_id) );",
       "store.db: table messages has column \"origin\" NOT NULL without a default, which ferrylink does not fill"},
      {"missing column", std::string(kChatsTable) + messagesWithout, "store.db: table messages has no column \"kind\""},
      {"missing table", kChatsTable, "store.db: table messages is missing"},
      {"other missing table", kMessagesTable, "store.db: table chats is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path data = dir_.path() / "refused";
    fs::create_directory(data);
    std::string path = (data / "store.db").string();
    WriteDatabase(path, c.sql);
    const std::string before = ReadFile(path);
    auto s = Store::Open(ctx_, path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(ReadFile(path), before) << "the refused store was written";
    EXPECT_EQ(Listing(data), std::set<std::string>{"store.db"});
    fs::remove_all(data);
  }
}

// A damaged file is reported with its name, and left as it is.
TEST_F(StoreOpenTest, DamagedFileIsNamed) {
  std::string path = dir_.File("store.db");
  WriteDatabase(path, std::string(kChatsTable) + kMessagesTable);
  {
    // The schema table's page, after the file header, overwritten.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100);
    f << std::string(200, '\x5a');
  }
  const std::string before = ReadFile(path);
  auto s = Store::Open(ctx_, path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "store.db: create schema: database disk image is malformed");
  EXPECT_EQ(ReadFile(path), before);
}

// Stores this program can write are opened and stamped with the current
// version: a new file, an older store (no version recorded, or an older
// one), and one with columns of its own that need no value from the
// program. Each then takes a message.
TEST_F(StoreOpenTest, AcceptedStoresGainTheVersion) {
  struct Case {
    std::string name, sql;
  } cases[] = {
      {"new file", ""},
      {"older store", std::string(kChatsTable) + kMessagesTable + "INSERT INTO chats (chat_id) VALUES ('a');"},
      {"extra column with a default", std::string(kChatsTable) + kMessagesTable +
                                          "ALTER TABLE messages ADD COLUMN origin TEXT NOT NULL DEFAULT 'x';"
                                          "ALTER TABLE chats ADD COLUMN note TEXT;"},
      {"older version", std::string(kChatsTable) + kMessagesTable + "PRAGMA user_version = 2;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File(c.name + ".db");
    if (!c.sql.empty()) WriteDatabase(path, c.sql);
    auto store = MustOpen(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Count(store->DBForTesting(), "PRAGMA user_version"), 5);
    EXPECT_EQ(Count(store->DBForTesting(), "SELECT count(*) FROM sqlite_master WHERE name IN ('chats', 'messages')"),
              2);
    auto added = store->AddMessage(ctx_, model::ChatUpdate{.ChatID = "b"},
                                   model::Message{.ChatID = "b", .MessageID = "m", .Kind = "text"});
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_FALSE(store->Close());
  }
}

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// store.db holds every mirrored message: it and the write-ahead log's side
// files are the owner's alone even under a umask that takes nothing away,
// both for a new store and for one an earlier run left with wider modes; and
// a directory others may write to, where anyone could plant those files, is
// refused before anything is made in it.
TEST_F(StoreOpenTest, FilesAreTheOwnersAlone) {
  ScopedUmask no_mask(0);
  const std::vector<std::string> names = {"store.db", "store.db-shm", "store.db-wal"};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing store" : "new store");
    fs::path data = dir_.path() / (existing ? "existing" : "new");
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all);
    std::string path = (data / "store.db").string();
    // An open connection keeps the side files of the existing store there.
    sqlite3* earlier = nullptr;
    if (existing) {
      ASSERT_EQ(sqlite3_open(path.c_str(), &earlier), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(earlier, "PRAGMA journal_mode=WAL; CREATE TABLE t (x);", nullptr, nullptr, nullptr),
                SQLITE_OK);
      for (const std::string& name : names)
        fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    }
    auto store = MustOpen(path);
    ASSERT_NE(store, nullptr);
    std::map<std::string, std::string> got, want;  // modes in octal
    for (const std::string& name : names) {
      got[name] = fmt::format("{:o}", static_cast<unsigned>(fs::status(data / name).permissions()));
      want[name] = "600";
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(store->Close());
    if (earlier != nullptr) sqlite3_close(earlier);
  }

  fs::path open = dir_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  auto refused = Store::Open(ctx_, (open / "store.db").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "open store: " + open.string() + ": others may write to it (mode 0777); fix it with: chmod 700 " + open.string());
  EXPECT_EQ(Listing(open), std::set<std::string>{});
}

// A store written before the chat list had indexes of its own gets them on
// its next open, loses the one that has given way, and keeps its rows.
TEST_F(StoreOpenTest, OlderStoreGainsTheNewIndexes) {
  std::string path = dir_.File("store.db");
  {
    auto old = Raw(path);
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(old->Exec(ctx_,
                          "CREATE TABLE chats ( chat_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', is_group "
                          "INTEGER NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, muted_until INTEGER NOT "
                          "NULL DEFAULT 0, unread_count INTEGER NOT NULL DEFAULT 0 );"
                          "CREATE TABLE messages ( chat_id TEXT NOT NULL REFERENCES chats(chat_id) ON DELETE CASCADE, "
                          "message_id TEXT NOT NULL, sender_id TEXT NOT NULL, from_me INTEGER NOT NULL, timestamp "
                          "INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, "
                          "message_id) );"
                          "CREATE INDEX messages_chat_ts ON messages(chat_id, timestamp);"
                          // An earlier build's index, which has given way.
                          "CREATE INDEX messages_chat_sent ON messages(chat_id, kind) WHERE from_me = 1 AND kind IN "
                          "('text', 'media');"
                          "INSERT INTO chats (chat_id) VALUES ('a');"
                          "INSERT INTO messages VALUES ('a', 'm', 's', 1, 1, 'text', 'hi');"));
    ASSERT_FALSE(old->Close());
  }
  auto store = MustOpen(path);
  ASSERT_NE(store, nullptr);
  DB& db = store->DBForTesting();
  std::string indexes;
  ASSERT_FALSE(db.QueryRow(ctx_,
                           "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                           "AND tbl_name = 'messages' AND sql IS NOT NULL ORDER BY name)")
                   .Scan(indexes));
  EXPECT_EQ(
      indexes,
      "messages_chat_own_reactions messages_chat_own_talk messages_chat_talk messages_chat_ts messages_chat_turns");
  auto chat = store->GetChat(ctx_, "a");
  ASSERT_TRUE(chat.has_value()) << chat.error().message();
  EXPECT_TRUE(chat->UserHasSent);
  EXPECT_EQ(chat->LastMessageAt, base::FromUnixMillis(1));
}

// The indexes each store statement seeks through, as SQLite plans it: the
// chat queries through the partial indexes made for their terms, never by
// reading a chat's messages row by row through messages_chat_ts.
TEST_F(StoreOpenTest, StatementsSeekThroughTheirIndexes) {
  auto store = MustOpen(dir_.File("store.db"));
  ASSERT_NE(store, nullptr);
  DB& db = store->DBForTesting();
  // The plan does not depend on the values; NULL fills every parameter.
  auto indexes = [&](std::string_view statement, std::size_t params) {
    std::set<std::string> used;
    std::vector<base::sqlite::Arg> nulls(params, nullptr);
    auto rows = db.QueryArgs(ctx_, "EXPLAIN QUERY PLAN " + std::string(statement), nulls);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return used;
    std::int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    while (rows->Next()) {
      EXPECT_FALSE(rows->Scan(id, parent, unused, detail));
      EXPECT_EQ(detail.find("SCAN messages"), std::string::npos) << detail;
      for (std::string_view marker : {"USING INDEX ", "USING COVERING INDEX "}) {
        if (auto at = detail.find(marker); at != std::string::npos) {
          std::string rest = detail.substr(at + marker.size());
          used.insert(rest.substr(0, rest.find(' ')));
        }
      }
    }
    EXPECT_FALSE(rows->Err());
    return used;
  };
  struct Case {
    std::string name;
    std::string_view statement;
    std::size_t params;
    std::set<std::string> want;
  } cases[] = {
      {"chat list", sql::kListChats, 2, {"messages_chat_own_talk", "messages_chat_turns"}},
      {"one chat", sql::kGetChat, 1, {"messages_chat_own_talk", "messages_chat_turns", "sqlite_autoindex_chats_1"}},
      {"whole chat list",
       sql::kChatsWithTurns,
       1,
       {"messages_chat_own_reactions", "messages_chat_own_talk", "messages_chat_turns"}},
      {"pending, one chat",
       sql::kPending,
       2,
       {"messages_chat_own_reactions", "messages_chat_own_talk", "messages_chat_turns"}},
      {"last turn is own",
       sql::kLastTurnIsOwn,
       1,
       {"messages_chat_own_reactions", "messages_chat_own_talk", "messages_chat_turns"}},
      {"pending", sql::kPendingAfter, 3, {"messages_chat_turns"}},
      {"activity walk", sql::kTimesFrom, 2, {"messages_chat_talk"}},
      {"page", sql::kPage, 3, {"messages_chat_ts"}},
  };
  for (const Case& c : cases) EXPECT_EQ(indexes(c.statement, c.params), c.want) << c.name;
}

TEST(RequireRowTest, MapsTheOutcome) {
  base::Error boom = base::Error::New("boom");
  EXPECT_EQ(requireRow(base::Fail(boom)), boom);
  EXPECT_EQ(requireRow(base::sqlite::ExecResult{.rows_affected = 0}), ErrNotFound());
  EXPECT_FALSE(requireRow(base::sqlite::ExecResult{.rows_affected = 2}));
  EXPECT_EQ(ErrNotFound().message(), "not found");
}

}  // namespace
}  // namespace ferrylink::store
