// Deferred syncs, observed through a VFS that counts the syncs of the
// write-ahead log and can make them fail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/sqlite.h"
#include "testing/temp_dir.h"

namespace ferrylink::base::sqlite {
namespace {

// The default VFS with every file wrapped: a sync of a write-ahead log is
// counted, or fails while `fail` is set.
class LogSyncCounter {
 public:
  static constexpr char kName[] = "count-log-syncs";

  static LogSyncCounter& Get() {
    static LogSyncCounter* c = new LogSyncCounter;  // registered for the process's life
    return *c;
  }

  std::atomic<int> syncs{0};
  std::atomic<bool> fail{false};

 private:
  struct File {
    sqlite3_file base;  // pMethods: kMethods
    bool log;
    // The wrapped file follows, base_->szOsFile bytes.
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* F(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  LogSyncCounter() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = kName;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    sqlite3_vfs_register(&vfs_, 0);
  }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<LogSyncCounter*>(vfs->pAppData);
    File* f = F(file);
    f->base.pMethods = nullptr;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = self->base_->xOpen(self->base_, name, f->Real(), flags, out);
    if (rc == SQLITE_OK && f->Real()->pMethods != nullptr) f->base.pMethods = &kMethods;
    return rc;
  }

  static int Sync(sqlite3_file* file, int flags) {
    File* f = F(file);
    if (f->log) {
      LogSyncCounter& c = Get();
      if (c.fail) return SQLITE_IOERR_FSYNC;
      ++c.syncs;
    }
    return f->Real()->pMethods->xSync(f->Real(), flags);
  }

  static int Close(sqlite3_file* f) { return F(f)->Real()->pMethods->xClose(F(f)->Real()); }
  static int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return F(f)->Real()->pMethods->xRead(F(f)->Real(), b, n, o);
  }
  static int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return F(f)->Real()->pMethods->xWrite(F(f)->Real(), b, n, o);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 n) { return F(f)->Real()->pMethods->xTruncate(F(f)->Real(), n); }
  static int FileSize(sqlite3_file* f, sqlite3_int64* n) { return F(f)->Real()->pMethods->xFileSize(F(f)->Real(), n); }
  static int Lock(sqlite3_file* f, int l) { return F(f)->Real()->pMethods->xLock(F(f)->Real(), l); }
  static int Unlock(sqlite3_file* f, int l) { return F(f)->Real()->pMethods->xUnlock(F(f)->Real(), l); }
  static int CheckReservedLock(sqlite3_file* f, int* r) {
    return F(f)->Real()->pMethods->xCheckReservedLock(F(f)->Real(), r);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return F(f)->Real()->pMethods->xFileControl(F(f)->Real(), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return F(f)->Real()->pMethods->xSectorSize(F(f)->Real()); }
  static int DeviceCharacteristics(sqlite3_file* f) {
    return F(f)->Real()->pMethods->xDeviceCharacteristics(F(f)->Real());
  }
  static int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return F(f)->Real()->pMethods->xShmMap(F(f)->Real(), region, size, extend, p);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return F(f)->Real()->pMethods->xShmLock(F(f)->Real(), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { F(f)->Real()->pMethods->xShmBarrier(F(f)->Real()); }
  static int ShmUnmap(sqlite3_file* f, int del) { return F(f)->Real()->pMethods->xShmUnmap(F(f)->Real(), del); }

  // Version 2: no memory-mapped reads, so every page goes through Read.
  static constexpr sqlite3_io_methods kMethods = {.iVersion = 2,
                                                  .xClose = &Close,
                                                  .xRead = &Read,
                                                  .xWrite = &Write,
                                                  .xTruncate = &Truncate,
                                                  .xSync = &Sync,
                                                  .xFileSize = &FileSize,
                                                  .xLock = &Lock,
                                                  .xUnlock = &Unlock,
                                                  .xCheckReservedLock = &CheckReservedLock,
                                                  .xFileControl = &FileControl,
                                                  .xSectorSize = &SectorSize,
                                                  .xDeviceCharacteristics = &DeviceCharacteristics,
                                                  .xShmMap = &ShmMap,
                                                  .xShmLock = &ShmLock,
                                                  .xShmBarrier = &ShmBarrier,
                                                  .xShmUnmap = &ShmUnmap};

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

class SqliteSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_.fail = false;
    db_ = Open("&_pragma=journal_mode%28WAL%29");
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  }

  // A pool on t.db through the counting VFS, with the settings `pragmas`.
  std::unique_ptr<DB> Open(const std::string& pragmas, const std::string& file = "t.db") {
    auto db = DB::Open("file:" + dir_.File(file) + "?vfs=" + LogSyncCounter::kName + pragmas);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

  // The log syncs that `f` causes.
  template <class F>
  int SyncsOf(F&& f) {
    int before = counter_.syncs;
    f();
    return counter_.syncs - before;
  }

  void Insert(DB& db, int i) {
    auto r = db.Exec(ctx_, "INSERT INTO t VALUES (?)", i);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void InsertInTx(DB& db, int i) {
    auto tx = db.Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t VALUES (?)", i));
    ASSERT_FALSE(tx->Commit());
  }
  std::int64_t Count(DB& db) {
    std::int64_t n = -1;
    Error err = db.QueryRow(ctx_, "SELECT count(*) FROM t").Scan(n);
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  LogSyncCounter& counter_ = LogSyncCounter::Get();
  testing::TempDir dir_;
  Context ctx_ = Background();
  std::unique_ptr<DB> db_;
};

// The counter sees what it is meant to: one log sync per commit under the
// default synchronous level.
TEST_F(SqliteSyncTest, EveryCommitSyncsTheLogByDefault) {
  EXPECT_EQ(SyncsOf([&] { Insert(*db_, 1); }), 1);
  EXPECT_EQ(SyncsOf([&] { InsertInTx(*db_, 2); }), 1);
  EXPECT_EQ(SyncsOf([&] { Count(*db_); }), 0);
}

// Deferred, a run of commits costs one sync, taken by SyncDeferred; the
// commits are real meanwhile (another pool reads them), and after the sync
// the thread's commits wait for the disk again.
TEST_F(SqliteSyncTest, DeferredCommitsShareOneSync) {
  auto reader = Open("");
  ASSERT_TRUE(reader);
  ASSERT_FALSE(db_->DeferSyncs());
  EXPECT_EQ(SyncsOf([&] {
              Insert(*db_, 1);
              InsertInTx(*db_, 2);
              // A cursor and a transaction held at once: two connections.
              auto held = db_->Query(ctx_, "SELECT i FROM t");
              ASSERT_TRUE(held.has_value());
              ASSERT_TRUE(held->Next());
              InsertInTx(*db_, 3);
            }),
            0);
  EXPECT_EQ(Count(*reader), 3);
  EXPECT_EQ(SyncsOf([&] { EXPECT_FALSE(db_->SyncDeferred(ctx_)); }), 1);
  EXPECT_EQ(SyncsOf([&] { EXPECT_FALSE(db_->SyncDeferred(ctx_)); }), 0);  // nothing deferred now
  EXPECT_EQ(SyncsOf([&] { Insert(*db_, 4); }), 1);

  // Reads alone leave nothing to sync.
  ASSERT_FALSE(db_->DeferSyncs());
  EXPECT_EQ(SyncsOf([&] {
              Count(*db_);
              EXPECT_FALSE(db_->SyncDeferred(ctx_));
            }),
            0);
}

// Only the deferring thread's commits skip their sync.
TEST_F(SqliteSyncTest, OtherThreadsStillSyncEachCommit) {
  ASSERT_FALSE(db_->DeferSyncs());
  Insert(*db_, 1);
  EXPECT_EQ(SyncsOf([&] { std::thread([&] { Insert(*db_, 2); }).join(); }), 1);
  // The connection the other thread used is back at the full level for
  // this thread's next commits, and the other way round.
  EXPECT_EQ(SyncsOf([&] {
              Insert(*db_, 3);
              InsertInTx(*db_, 4);
            }),
            0);
  EXPECT_EQ(SyncsOf([&] { std::thread([&] { InsertInTx(*db_, 5); }).join(); }), 1);
  EXPECT_EQ(SyncsOf([&] { EXPECT_FALSE(db_->SyncDeferred(ctx_)); }), 1);
}

// A failed sync is reported and keeps the deferral, so that the next
// SyncDeferred tries again.
TEST_F(SqliteSyncTest, AFailedSyncIsTriedAgain) {
  ASSERT_FALSE(db_->DeferSyncs());
  Insert(*db_, 1);
  counter_.fail = true;
  Error err = db_->SyncDeferred(ctx_);
  counter_.fail = false;
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("sync write-ahead log"), std::string::npos) << err.message();
  EXPECT_EQ(SyncsOf([&] { Insert(*db_, 2); }), 0);  // still deferred
  EXPECT_EQ(SyncsOf([&] { EXPECT_FALSE(db_->SyncDeferred(ctx_)); }), 1);
}

// One database at a time per thread, and only where deferring means
// something: a database that already commits without syncing, or is not in
// WAL mode, is left as it is.
TEST_F(SqliteSyncTest, DeferralIsForOneWalDatabaseAtATime) {
  auto other = Open("&_pragma=journal_mode%28WAL%29", "u.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  ASSERT_FALSE(db_->DeferSyncs());
  Insert(*db_, 1);
  Error err = other->DeferSyncs();
  EXPECT_EQ(err.message(), "sql: syncs of another database are still deferred");
  EXPECT_EQ(SyncsOf([&] { Insert(*other, 1); }), 1);
  EXPECT_FALSE(other->SyncDeferred(ctx_));  // not deferred: nothing to do
  ASSERT_FALSE(db_->SyncDeferred(ctx_));
  ASSERT_FALSE(other->DeferSyncs());
  EXPECT_EQ(SyncsOf([&] { Insert(*other, 2); }), 0);
  EXPECT_EQ(SyncsOf([&] { EXPECT_FALSE(other->SyncDeferred(ctx_)); }), 1);

  auto normal = Open("&_pragma=journal_mode%28WAL%29&_pragma=synchronous%28NORMAL%29", "n.db");
  ASSERT_TRUE(normal);
  ASSERT_TRUE(normal->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  ASSERT_FALSE(normal->DeferSyncs());
  EXPECT_EQ(SyncsOf([&] {
              Insert(*normal, 1);
              EXPECT_FALSE(normal->SyncDeferred(ctx_));
            }),
            0);

  auto rollback = Open("", "r.db");  // journal_mode DELETE
  ASSERT_TRUE(rollback);
  ASSERT_TRUE(rollback->Exec(ctx_, "CREATE TABLE t (i INTEGER)"));
  ASSERT_FALSE(rollback->DeferSyncs());
  std::int64_t level = 0;
  ASSERT_FALSE(rollback->QueryRow(ctx_, "PRAGMA synchronous").Scan(level));
  EXPECT_EQ(level, 2);  // FULL, as its settings left it
  Insert(*rollback, 1);
  EXPECT_FALSE(rollback->SyncDeferred(ctx_));
}

}  // namespace
}  // namespace ferrylink::base::sqlite
