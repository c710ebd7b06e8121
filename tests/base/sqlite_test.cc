#include "internal/base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "testing/temp_dir.h"

namespace ferrylink::base::sqlite {
namespace {

using namespace std::chrono_literals;

constexpr char kSettings[] =
    "?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29";

class SqliteTest : public ::testing::Test {
 protected:
  // Most tests use t.db under the program's settings.
  void SetUp() override {
    auto db = OpenFile(kSettings);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }

  // A pool on t.db under the settings `query` carries.
  Result<std::unique_ptr<DB>> OpenFile(const std::string& query) {
    return DB::Open("file:" + dir_.File("t.db") + query);
  }

  // A plain connection outside any pool, for holding locks.
  sqlite3* RawConnection() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(dir_.File("t.db").c_str(), &raw), SQLITE_OK);
    return raw;
  }

  testing::TempDir dir_;
  Context ctx_ = Background();
  std::unique_ptr<DB> db_;
};

template <class T>
T ScanOne(Executor& db, std::string_view sql) {
  T v{};
  Error err = db.QueryRow(Background(), sql).Scan(v);
  EXPECT_FALSE(err) << err.message();
  return v;
}

TEST_F(SqliteTest, EveryPooledConnectionGetsThePragmas) {
  // Holding a cursor open keeps the first connection busy, so the reads
  // below run on a second one.
  auto held = db_->Query(ctx_, "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->Next());
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(ScanOne<std::string>(*db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db_->OpenConnections(), 2);
}

// A burst of concurrent statements opens a connection each; once they
// are done, only a few stay open, and they still serve.
TEST_F(SqliteTest, ABurstLeavesFourIdleConnections) {
  std::vector<Rows> held;
  for (int i = 0; i < 10; ++i) {
    auto rows = db_->Query(ctx_, "SELECT 1 UNION ALL SELECT 2");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->Next());
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(db_->OpenConnections(), 10);
  held.clear();
  EXPECT_EQ(db_->OpenConnections(), 4);
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db_->OpenConnections(), 4);
}

TEST_F(SqliteTest, BindsAndScansEveryKind) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n INTEGER, r REAL)"));
  std::optional<std::int64_t> absent;
  std::optional<std::string> present = "p";
  auto res = db_->Exec(ctx_, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", std::int64_t{-7}, std::string(""),
                       Blob{std::string_view("\0\1", 2)}, absent, 2.5);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->rows_affected, 1);
  // Numbered parameters may repeat and come in any order.
  res = db_->Exec(ctx_, "INSERT INTO t VALUES (?2, ?1, NULL, ?2, 0)", present, true);
  ASSERT_TRUE(res.has_value()) << res.error().message();

  auto rows = db_->Query(ctx_, "SELECT i, s, b, n, typeof(s) FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  std::int64_t i = 0;
  std::string s, type;
  std::vector<std::uint8_t> b;
  std::optional<std::int64_t> n;
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(i, s, b, n, type));
  EXPECT_EQ(i, -7);
  EXPECT_EQ(s, "");
  EXPECT_EQ(type, "text");  // an empty string is stored as '', never NULL
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(n, std::nullopt);
  ASSERT_TRUE(rows->Next());
  std::optional<std::string> null_blob;
  bool flag = false;
  std::optional<bool> n2;
  ASSERT_FALSE(rows->Scan(flag, s, null_blob, n2, type));
  EXPECT_TRUE(flag);
  EXPECT_EQ(s, "p");
  EXPECT_EQ(null_blob, std::nullopt);
  EXPECT_EQ(n2, true);
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

TEST_F(SqliteTest, MisuseIsReported) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t VALUES (NULL)"));
  struct Case {
    Error err;
    std::string want;
  };
  std::int64_t i = 0;
  std::string s;
  Case cases[] = {
      {db_->Exec(ctx_, "INSERT INTO t VALUES (?)", 1, 2).error(), "sql: expected 1 arguments, got 2"},
      {db_->QueryRow(ctx_, "SELECT i FROM t").Scan(i),
       "sql: Scan error on column index 0: converting NULL to int64 is unsupported"},
      {db_->QueryRow(ctx_, "SELECT 'x'").Scan(i),
       "sql: Scan error on column index 0: converting TEXT to int64 is unsupported"},
      {db_->QueryRow(ctx_, "SELECT 1, 2").Scan(i), "sql: expected 2 destination arguments in Scan, not 1"},
      {db_->QueryRow(ctx_, "SELECT i FROM t WHERE i = 1").Scan(i), "sql: no rows in result set"},
      {db_->QueryRow(ctx_, "SELECT nope FROM t").Scan(s), "no such column: nope"},
      {db_->Query(ctx_, "SELECT 1; SELECT 2").error(), "sql: a query must be a single statement"},
      {db_->Exec(ctx_, "DELETE FROM t; DELETE FROM t WHERE i = ?", 1).error(),
       "sql: arguments given for several statements"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.message(), c.want);
  EXPECT_TRUE(Is(db_->QueryRow(ctx_, "SELECT 1 WHERE 0").Scan(i), ErrNoRows()));
}

TEST_F(SqliteTest, ScriptsRunStatementByStatementAndAgain) {
  // The index names a table that only the first statement creates.
  const char* script =
      "CREATE TABLE IF NOT EXISTS a (x); CREATE INDEX IF NOT EXISTS ax ON a(x); INSERT INTO a VALUES (1);";
  ASSERT_TRUE(db_->Exec(ctx_, script));
  ASSERT_TRUE(db_->Exec(ctx_, script));
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "SELECT count(*) FROM a"), 2);
  auto r = db_->Exec(ctx_, "DELETE FROM a; -- all of it");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->rows_affected, 2);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "SELECT count(*) FROM t"), 0);

  auto tx = db_->Begin(ctx_, TxMode::kImmediate);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (2)"));
  EXPECT_EQ(ScanOne<std::int64_t>(*tx, "SELECT count(*) FROM t"), 1);
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(tx->Commit().message(), "sql: transaction has already been committed or rolled back");
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "SELECT i FROM t"), 2);
}

// Triggers turned off hold for the transaction's own statements, also one
// prepared and cached before with its trigger, and come back when the
// transaction ends, however it ends: the pool's next user of the
// connection gets them.
TEST_F(SqliteTest, TriggersTurnedOffComeBackWhenTheTransactionEnds) {
  ASSERT_TRUE(db_->Exec(ctx_,
                        "CREATE TABLE t (i INTEGER); CREATE TABLE fired (i INTEGER);"
                        "CREATE TRIGGER t_insert AFTER INSERT ON t BEGIN INSERT INTO fired VALUES (new.i); END"));
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (?)";
  ASSERT_TRUE(db_->Exec(ctx_, kInsert, 1));
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(tx->SetTriggers(false));
    ASSERT_TRUE(tx->Exec(ctx_, kInsert, 2));
    ASSERT_FALSE(tx->SetTriggers(true));
    ASSERT_TRUE(tx->Exec(ctx_, kInsert, 3));
    ASSERT_FALSE(tx->SetTriggers(false));
    ASSERT_FALSE(tx->SetTriggers(false));
    ASSERT_TRUE(tx->Exec(ctx_, kInsert, 4));
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(tx->SetTriggers(true).message(), "sql: transaction has already been committed or rolled back");
  }
  ASSERT_TRUE(db_->Exec(ctx_, kInsert, 5));
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(tx->SetTriggers(false));
    ASSERT_TRUE(tx->Exec(ctx_, kInsert, 6));
    auto rows = tx->Query(ctx_, "SELECT i FROM t");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(tx->SetTriggers(true).message(), "sql: triggers switched while a query's rows are open");
  }  // rolled back
  ASSERT_TRUE(db_->Exec(ctx_, kInsert, 7));
  EXPECT_EQ(db_->OpenConnections(), 1);  // every step above ran on the same connection
  EXPECT_EQ(ScanOne<std::string>(*db_, "SELECT group_concat(i) FROM (SELECT i FROM t ORDER BY i)"), "1,2,3,4,5,7");
  EXPECT_EQ(ScanOne<std::string>(*db_, "SELECT group_concat(i) FROM (SELECT i FROM fired ORDER BY i)"), "1,3,5,7");
}

// Background checkpoints: the log is copied by the pool's own thread while
// a writer commits on; it stays within a few times the size that asks for
// a copy, since a writer that finds it four times that long copies it
// itself (unless the thread's copy is under way, which ends soon);
// nothing is lost, and Close stops the thread. Without copies the log
// would hold every commit's frames, ten times the bound. (A reader that is
// always inside a read would keep any copy from starting the log over.)
TEST_F(SqliteTest, TheLogIsCopiedInTheBackgroundAndStaysBounded) {
  ASSERT_FALSE(db_->Close());
  constexpr int kPages = 16;
  auto db = OpenFile(std::string(kSettings) + "&_pragma=wal_autocheckpoint%2816%29");
  ASSERT_TRUE(db.has_value());
  (*db)->CheckpointInBackground();
  ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TABLE t (i INTEGER PRIMARY KEY, b BLOB)"));
  std::uintmax_t largest = 0;
  const std::string wal = dir_.File("t.db") + "-wal";
  for (int i = 0; i < 300; ++i) {
    // Two pages of data and the table's pages: a few frames a commit.
    ASSERT_TRUE((*db)->Exec(ctx_, "INSERT INTO t (b) VALUES (zeroblob(6000))"));
    largest = std::max(largest, std::filesystem::file_size(wal));
    if (i % 10 == 0) {
      EXPECT_EQ(ScanOne<std::int64_t>(**db, "SELECT count(*) FROM t"), i + 1);
    }
  }
  EXPECT_TRUE((*db)->WaitForBackgroundCheckpoints(1, std::chrono::steady_clock::now() + 60s));
  // A log's frame is a page and its 24-byte header, after a 32-byte header.
  EXPECT_LE(largest, 32 + 8 * kPages * (4096 + 24));
  EXPECT_EQ(ScanOne<std::int64_t>(**db, "SELECT count(*) FROM t"), 300);
  EXPECT_EQ(ScanOne<std::string>(**db, "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE((*db)->Close());
}

// A transaction begun by hand through Exec ends with the statement's lease:
// its connection goes back to the pool rolled back, so the row is gone, no
// write lock stays behind to block other writers, and the connection's next
// user is not inside a transaction.
TEST_F(SqliteTest, HandOpenedTransactionIsRolledBackWhenItsConnectionGoesBack) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  auto begun = db_->Exec(ctx_, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  sqlite3* other = RawConnection();  // no busy timeout: a held lock fails at once
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  EXPECT_EQ(db_->OpenConnections(), 1);  // the statements below reuse the connection
  EXPECT_EQ(ScanOne<std::string>(*db_, "SELECT group_concat(i) FROM t"), "2");
  auto tx = db_->Begin(ctx_);
  EXPECT_TRUE(tx.has_value()) << tx.error().message();
}

// A number noted by a committed transaction comes back to the next
// transaction on the same connection only while nothing has written to the
// database in between, whoever wrote. Every step runs on the pool's one
// connection (one user at a time), except the writes of `other` pools and
// plain connections.
TEST_F(SqliteTest, NotedNumberHoldsUntilTheDatabaseChanges) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  auto note = [&](std::int64_t value) {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(tx->Note("n", value));
    ASSERT_FALSE(tx->Commit());
  };
  auto recall = [&]() -> std::optional<std::int64_t> {
    auto tx = db_->Begin(ctx_);
    EXPECT_TRUE(tx.has_value());
    auto v = tx->Recall("n");
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : std::nullopt;
  };
  auto other = OpenFile(kSettings);
  ASSERT_TRUE(other.has_value());

  struct Case {
    const char* name;
    std::function<void()> between;
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"a read", [&] { ScanOne<std::int64_t>(*db_, "SELECT count(*) FROM t"); }, true},
      {"a read on another pool", [&] { ScanOne<std::int64_t>(**other, "SELECT count(*) FROM t"); }, true},
      {"a write through the same connection", [&] { ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t VALUES (1)")); }, false},
      {"a write that changes no row", [&] { ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM t WHERE i = -1")); }, true},
      {"a write by another pool", [&] { ASSERT_TRUE((*other)->Exec(ctx_, "INSERT INTO t VALUES (2)")); }, false},
      {"a write by another process's connection",
       [&] {
         sqlite3* raw = RawConnection();
         EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM t WHERE i = 2", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(raw);
       },
       false},
      {"a transaction rolled back after a write",
       [&] {
         auto tx = db_->Begin(ctx_);
         ASSERT_TRUE(tx.has_value());
         ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (3)"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    note(7);
    EXPECT_EQ(recall(), 7);  // and again: a recall changes nothing
    c.between();
    EXPECT_EQ(recall(), c.kept ? std::optional<std::int64_t>(7) : std::nullopt);
  }
  EXPECT_EQ(db_->OpenConnections(), 1);
}

// A number noted by a transaction that writes describes the database as it
// commits it; a rolled-back one is never kept, nor one noted on another
// connection.
TEST_F(SqliteTest, NotedNumberIsKeptOnlyByACommitOnItsOwnConnection) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  {
    auto tx = db_->Begin(ctx_, TxMode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1), (2)"));
    ASSERT_FALSE(tx->Note("rows", 2));
    ASSERT_FALSE(tx->Commit());
  }
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    auto v = tx->Recall("rows");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 2);
    EXPECT_EQ(*tx->Recall("other key"), std::nullopt);
    ASSERT_FALSE(tx->Note("rows", 5));
  }  // rolled back: the note goes with it, and the old one stays valid
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(*tx->Recall("rows"), 2);
    // A second transaction at the same time runs on a connection of its
    // own, which has noted nothing.
    auto second = db_->Begin(ctx_);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second->Recall("rows"), std::nullopt);
  }
  auto done = db_->Begin(ctx_);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->Commit());
  EXPECT_FALSE(done->Recall("rows").has_value());
  EXPECT_TRUE(done->Note("rows", 1));
}

TEST_F(SqliteTest, CommitAfterTheContextEndedRollsBack) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  auto c = WithCancel(ctx_);
  auto tx = db_->Begin(c.ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
  c.cancel();
  EXPECT_TRUE(Is(tx->Commit(), Canceled()));
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "SELECT count(*) FROM t"), 0);
}

TEST_F(SqliteTest, SameTextInsideAnOpenCursorOfATransaction) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (1), (2);"));
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  const char* q = "SELECT i FROM t ORDER BY i";
  auto outer = tx->Query(ctx_, q);
  ASSERT_TRUE(outer.has_value());
  std::vector<std::int64_t> seen;
  while (outer->Next()) {
    std::int64_t i = 0, first = 0;
    ASSERT_FALSE(outer->Scan(i));
    ASSERT_FALSE(tx->QueryRow(ctx_, q).Scan(first));
    seen.push_back(i * 10 + first);
  }
  EXPECT_FALSE(outer->Err());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{11, 21}));
}

constexpr char kEndless[] = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_F(SqliteTest, RunningStatementStopsWithItsContext) {
  std::int64_t n = 0;
  auto timed = WithTimeout(ctx_, 50ms);
  Error err = db_->QueryRow(timed.ctx, kEndless).Scan(n);
  EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.message();

  auto c = WithCancel(ctx_);
  std::thread canceller([&] { c.cancel(); });
  auto r = db_->Exec(c.ctx, kEndless);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(Is(r.error(), Canceled()));
  // The connection is fine afterwards.
  EXPECT_EQ(ScanOne<std::int64_t>(*db_, "SELECT 42"), 42);
}

TEST_F(SqliteTest, BusyWaitEndsWithTheContext) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  sqlite3* holder = RawConnection();
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Hold the first pooled connection, so the write runs on a second one.
  auto held = db_->Query(ctx_, "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(held.has_value() && held->Next());
  // The busy timeout (5 s) outlasts the deadline; only the context ends it.
  auto timed = WithTimeout(ctx_, 100ms);
  auto r = db_->Exec(timed.ctx, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded())) << r.error().message();
  sqlite3_close(holder);
}

// Preparing a statement reads the schema, which waits while another process
// holds an exclusive lock on a rollback-journal database; the wait must end
// with the context too, on the first connection (pragmas) and on later ones.
TEST_F(SqliteTest, BusyWaitWhilePreparingEndsWithTheContext) {
  {
    auto db = OpenFile("?_pragma=busy_timeout%285000%29");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  }
  sqlite3* holder = RawConnection();
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  auto db = OpenFile("?_pragma=busy_timeout%285000%29&_pragma=foreign_keys%281%29");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  for (const char* sql : {"SELECT count(*) FROM t", "INSERT INTO t VALUES (2)"}) {
    auto timed = WithTimeout(ctx_, 100ms);
    auto r = (*db)->Exec(timed.ctx, sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded())) << sql << ": " << r.error().message();
  }
  sqlite3_close(holder);
}

TEST_F(SqliteTest, BusyWaitEndsWithTheTimeout) {
  auto db = OpenFile("?_pragma=busy_timeout%2830%29&_pragma=journal_mode%28WAL%29");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  sqlite3* holder = RawConnection();
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto safety = WithTimeout(ctx_, 60s);
  auto r = (*db)->Exec(safety.ctx, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "database is locked");
  sqlite3_close(holder);
}

TEST_F(SqliteTest, MemoryDatabaseSharesOneConnection) {
  auto db = DB::Open("file::memory:?_pragma=foreign_keys%281%29");
  ASSERT_TRUE(db.has_value());
  auto other = DB::Open(":memory:");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*db)->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  EXPECT_EQ((*other)->Exec(ctx_, "SELECT * FROM t").error().message(), "no such table: t");

  auto tx = (*db)->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (1)"));
  // While the transaction holds the one connection, others wait for it ...
  auto timed = WithTimeout(ctx_, 50ms);
  EXPECT_TRUE(Is((*db)->Exec(timed.ctx, "SELECT 1").error(), DeadlineExceeded()));
  // ... and get it once the transaction ends, seeing what it wrote.
  std::int64_t count = -1;
  std::thread reader([&] { ASSERT_FALSE((*db)->QueryRow(ctx_, "SELECT count(*) FROM t").Scan(count)); });
  EXPECT_FALSE(tx->Commit());
  reader.join();
  EXPECT_EQ(count, 1);
  EXPECT_EQ((*db)->OpenConnections(), 1);
}

TEST_F(SqliteTest, UnopenableFileFailsTheFirstStatement) {
  std::FILE* f = std::fopen(dir_.File("plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto db = DB::Open("file:" + dir_.File("plain/t.db") + kSettings);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->Exec(ctx_, "SELECT 1").error().message(), "unable to open database file");
  EXPECT_EQ((*db)->OpenConnections(), 0);
}

TEST_F(SqliteTest, ClosedDatabaseRefusesWork) {
  ASSERT_TRUE(db_->Exec(ctx_, "SELECT 1"));
  EXPECT_FALSE(db_->Close());
  EXPECT_EQ(db_->OpenConnections(), 0);
  EXPECT_EQ(db_->Exec(ctx_, "SELECT 1").error().message(), "sql: database is closed");
}

TEST_F(SqliteTest, MalformedNameIsRefused) {
  auto db = DB::Open("file:/tmp/x%zz.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "sql: invalid data-source name \"file:/tmp/x%zz.db\": bad escape in path");
}

}  // namespace
}  // namespace ferrylink::base::sqlite
