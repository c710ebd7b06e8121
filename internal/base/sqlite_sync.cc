// Deferred syncs: a thread that writes a run of transactions lets them
// commit without waiting for the disk (synchronous=NORMAL on a WAL
// database) and then syncs the write-ahead log once (DB::DeferSyncs,
// DB::SyncDeferred). The state is per thread; a connection is switched to
// the level its holder asks for whenever it is taken from the pool.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>

#include "internal/base/sqlite.h"
#include "internal/base/sqlite_internal.h"

namespace ferrylink::base::sqlite {

namespace {

// SQLite's synchronous level NORMAL: in WAL mode a commit does not wait
// for the disk.
constexpr int kSyncNormal = 1;

// The pool whose commits this thread holds back from the disk (DB::
// DeferSyncs; 0: none), and whether a commit on it went without its sync
// since the last DB::SyncDeferred. Pools are named by an id that is never
// reused, so a stale value cannot match a later pool.
thread_local std::uint64_t t_deferring = 0;
thread_local bool t_unsynced = false;

}  // namespace

namespace detail {

// Runs on the committing thread, the holder of the connection, just before
// a write transaction commits.
int OnCommit(void* arg) {
  const Conn* c = static_cast<const Conn*>(arg);
  if (c->sync_now != c->sync_own) t_unsynced = true;
  return 0;  // let the commit go on
}

Error Pool::SetSyncLevel(Conn& c, const Context& ctx) {
  int want = t_deferring == id && c.wal && c.sync_own > kSyncNormal ? kSyncNormal : c.sync_own;
  if (want == c.sync_now) return Error();
  auto r = ExecOn(c, ctx, fmt::format("PRAGMA synchronous = {}", want), {});
  if (!r) return r.error();
  c.sync_now = want;
  return Error();
}

Error Pool::SyncLog(const Context& ctx) {
  auto got = Take(ctx);
  if (!got) return got.error();
  Lease lease(this, *got);
  Conn& c = **got;
  // A read opens the connection's log when it has not done so yet.
  if (auto r = ExecOn(c, ctx, "SELECT 1 FROM sqlite_schema LIMIT 1", {}); !r) return r.error();
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(c.db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr) {
    return Error::New("sql: sync: the database has no write-ahead log open");
  }
  // What SQLite itself calls on the log at a commit under synchronous=FULL.
  if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return Error::New(fmt::format("sql: sync write-ahead log: {}", sqlite3_errstr(rc)));
  }
  return Error();
}

}  // namespace detail

Error DB::DeferSyncs() {
  if (t_deferring == pool_->id) return Error();
  if (t_deferring != 0 && t_unsynced) return Error::New("sql: syncs of another database are still deferred");
  t_deferring = pool_->id;
  t_unsynced = false;
  return Error();
}

Error DB::SyncDeferred(const Context& ctx) {
  if (t_deferring != pool_->id) return Error();
  if (t_unsynced) {
    if (Error err = pool_->SyncLog(ctx)) return err;
    t_unsynced = false;
  }
  t_deferring = 0;
  return Error();
}

}  // namespace ferrylink::base::sqlite
