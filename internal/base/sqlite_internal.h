// The SQLite layer's own types, shared by its sources (sqlite.cc, and
// sqlite_sync.cc for the deferred syncs): a connection with its statement
// cache, the pool of one DB, and the lease that gives a connection back.
// Internal to the layer; nothing outside internal/base/sqlite*.cc includes
// it.
//
// Threads and locks: a Conn is used by one thread at a time, the holder of
// its lease; a Pool's idle list and counts are guarded by Pool::mu, and its
// other fields are constant after Open.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/base/thread_annotations.h"

namespace ferrylink::base::sqlite::detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The prepared statements of one SQL text on one connection. A text of
// several statements is prepared one statement at a time as it runs, since a
// later statement may name a table that an earlier one creates.
struct Entry {
  const std::string* text = nullptr;  // the cache key
  std::vector<sqlite3_stmt*> stmts;
  std::size_t rest = 0;   // offset in the text of the first unprepared statement
  bool complete = false;  // nothing is left to prepare
  bool in_use = false;    // a cursor is positioned on stmts[0]
};

struct Pool;

// One SQLite connection. Used by one thread at a time: the holder of its
// lease (a statement, cursor or transaction).
struct Conn {
  sqlite3* db = nullptr;
  const Context* ctx = nullptr;  // the context of the statement now stepping
  std::chrono::milliseconds busy_timeout{0};
  Context::Clock::time_point busy_since;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> cache;
  int cursors = 0;           // open cursors on this connection
  bool discard = false;      // closed rather than kept when given back (Pool::Release)
  Pool* pool = nullptr;      // the pool it was opened for
  int checkpoint_pages = 0;  // its wal_autocheckpoint, when the pool checkpoints in the background

  // Numbers noted by committed transactions (Tx::Note), each with the state
  // of the database it describes.
  struct Memo {
    std::int64_t data_version = 0;
    std::int64_t total_changes = 0;
    std::int64_t value = 0;
  };
  std::unordered_map<std::string, Memo, StringHash, std::equal_to<>> memos;

  // The synchronous level the connection's settings gave it, and the level
  // it runs at now: NORMAL while a thread that defers its syncs holds it,
  // when the database is in WAL mode and its own level is above NORMAL.
  int sync_own = -1;
  int sync_now = -1;
  bool wal = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  Error Close() {
    if (db == nullptr) return Error();
    for (auto& [sql, e] : cache) {
      for (sqlite3_stmt* s : e.stmts) sqlite3_finalize(s);
    }
    cache.clear();
    Error err;
    if (sqlite3_close(db) != SQLITE_OK) err = Error::New(sqlite3_errmsg(db));
    db = nullptr;
    return err;
  }
};

// The connections of one DB.
struct Pool {
  // Constant after Open.
  std::string uri;
  std::chrono::milliseconds busy_timeout{0};  // from a busy_timeout setting
  std::vector<std::string> pragmas;           // the other settings, in order
  int max_open = 0;                           // 0: no limit

  Mutex mu;
  CondVar cv;  // signalled when a connection is given back or a slot frees
  std::vector<std::unique_ptr<Conn>> idle FL_GUARDED_BY(mu);
  int open FL_GUARDED_BY(mu) = 0;  // connections open or being opened
  bool closed FL_GUARDED_BY(mu) = false;

  bool AtLimit() const FL_REQUIRES(mu) { return max_open > 0 && open >= max_open; }

  std::uint64_t id = 0;  // never reused; names the pool whose syncs a thread defers

  // Checkpoints in the background (DB::CheckpointInBackground): set before
  // the first connection opens. The checkpointer thread, started by the
  // first request, runs on a connection of its own until Close.
  bool background_checkpoints = false;
  Mutex checkpoint_mu;
  CondVar checkpoint_cv;  // signalled on a request and on Close
  bool checkpoint_wanted FL_GUARDED_BY(checkpoint_mu) = false;
  bool checkpoint_stop FL_GUARDED_BY(checkpoint_mu) = false;
  std::thread checkpointer FL_GUARDED_BY(checkpoint_mu);
  int checkpoints_done FL_GUARDED_BY(checkpoint_mu) = 0;  // by the checkpointer
  // Asks the checkpointer for a checkpoint; starts it the first time.
  void RequestCheckpoint() FL_EXCLUDES(checkpoint_mu);
  void RunCheckpointer() FL_EXCLUDES(checkpoint_mu);

  // A connection for the calling thread, at the synchronous level the
  // thread asks for (see SetSyncLevel).
  Result<Conn*> Acquire(const Context& ctx);
  Result<Conn*> Take(const Context& ctx);  // Acquire without the level
  void Release(Conn* conn);
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx);
  // Sets `c` to NORMAL while the calling thread defers the syncs of this
  // pool, and back to its own level otherwise.
  Error SetSyncLevel(Conn& c, const Context& ctx);
  // Syncs the write-ahead log to disk through a connection of the pool.
  Error SyncLog(const Context& ctx);
  // Runs "PRAGMA <pragma>" and returns the first value it gives, as text
  // ("" when it gives none).
  Result<std::string> RunPragma(Conn& c, const Context& ctx, std::string_view pragma);
  Error Close();
};

// Gives a connection back to its pool at the end of a scope.
class Lease {
 public:
  Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_ != nullptr) pool_->Release(conn_);
  }
  Conn* Release() { return std::exchange(conn_, nullptr); }

 private:
  Pool* pool_;
  Conn* conn_;
};

// Runs `sql` (one or more statements; `args` bind the first) on `c` under
// `ctx` through the connection's statement cache.
Result<ExecResult> ExecOn(Conn& c, const Context& ctx, std::string_view sql, std::span<const Arg> args);

// The commit hook of every connection (`arg` is its Conn): notes a commit
// that went without its sync while the committing thread defers them.
int OnCommit(void* arg);

// The log hook of every connection of a pool that checkpoints in the
// background (`arg` is its Conn): past the connection's wal_autocheckpoint
// pages it asks the pool's checkpointer for a checkpoint, past four times
// that it copies the log itself.
int OnWalCommit(void* arg, sqlite3* db, const char* name, int frames);

}  // namespace ferrylink::base::sqlite::detail
