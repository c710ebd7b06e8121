#include "internal/base/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/sqlite_dsn.h"
#include "internal/base/sqlite_internal.h"
#include "internal/base/sqlite_scan.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/utf8.h"

namespace ferrylink::base::sqlite {

const Error& ErrNoRows() {
  static const Error e = Error::Sentinel("sql: no rows in result set");
  return e;
}

namespace {

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("sql: database is closed");
  return e;
}

const Error& ErrTxDone() {
  static const Error e = Error::Sentinel("sql: transaction has already been committed or rolled back");
  return e;
}

// How often (in virtual-machine instructions) a running statement looks at
// its context: rare enough to cost nothing, often enough to stop within
// microseconds.
constexpr int kProgressInterval = 1000;

}  // namespace

using detail::Conn;
using detail::Entry;
using detail::ExecOn;
using detail::Lease;
using detail::OnCommit;
using detail::ScanColumns;

namespace {

Error LastError(const Conn& c) { return Error::New(sqlite3_errmsg(c.db)); }

std::atomic<std::uint64_t> g_next_pool_id{1};

// The error of a failed step: the context's error when the context ended the
// statement (through the progress or busy handler), else SQLite's.
Error StepError(const Conn& c, int rc, const Context& ctx) {
  int primary = rc & 0xff;
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && ctx.Done()) {
    return ctx.Err();
  }
  return LastError(c);
}

int OnProgress(void* arg) {
  const Conn* c = static_cast<const Conn*>(arg);
  return c->ctx != nullptr && c->ctx->Done() ? 1 : 0;
}

// SQLite's own busy handler sleeps without looking at anything; this one
// keeps to the same timeout but wakes as soon as the statement's context ends.
int OnBusy(void* arg, int count) {
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  Conn* c = static_cast<Conn*>(arg);
  auto now = Context::Clock::now();
  if (count == 0) c->busy_since = now;
  auto give_up = c->busy_since + c->busy_timeout;
  if (now >= give_up) return 0;
  auto delay = std::chrono::milliseconds(kDelaysMs[std::min<std::size_t>(count, std::size(kDelaysMs) - 1)]);
  auto until = std::min(now + delay, give_up);
  if (c->ctx == nullptr) {
    std::this_thread::sleep_until(until);
    return 1;
  }
  return c->ctx->WaitUntil(until) ? 0 : 1;
}

// Prepares the next statement of `key` for `e`; marks `e` complete when only
// blanks or comments are left.
Error PrepareNext(Conn& c, Entry& e) {
  const std::string& key = *e.text;
  std::string_view rest = std::string_view(key).substr(e.rest);
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(c.db, rest.data(), static_cast<int>(rest.size()), SQLITE_PREPARE_PERSISTENT, &s, &tail) !=
      SQLITE_OK) {
    return LastError(c);
  }
  if (s == nullptr) {
    e.complete = true;
    return Error();
  }
  e.stmts.push_back(s);
  e.rest += static_cast<std::size_t>(tail - rest.data());
  e.complete = IsBlank(std::string_view(key).substr(e.rest));
  return Error();
}

// The cache entry of `sql`, with at least its first statement prepared
// (unless the text holds none).
Result<Entry*> Lookup(Conn& c, std::string_view sql) {
  if (auto it = c.cache.find(sql); it != c.cache.end()) return &it->second;
  auto [it, inserted] = c.cache.try_emplace(std::string(sql));
  it->second.text = &it->first;
  if (Error err = PrepareNext(c, it->second)) {
    c.cache.erase(it);
    return Fail(err);
  }
  return &it->second;
}

Error Bind(sqlite3_stmt* s, std::span<const Arg> args) {
  int want = sqlite3_bind_parameter_count(s);
  if (want != static_cast<int>(args.size())) {
    return Error::New(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(s, i + 1);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(s, i + 1, a.int_value());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(s, i + 1, a.real_value());
        break;
      case Arg::Kind::kText:
        // A null pointer would bind NULL; an empty text must stay ''.
        rc = sqlite3_bind_text64(s, i + 1, a.bytes().empty() ? "" : a.bytes().data(), a.bytes().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        rc = a.bytes().empty() ? sqlite3_bind_zeroblob(s, i + 1, 0)
                               : sqlite3_bind_blob64(s, i + 1, a.bytes().data(), a.bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return Error::New(sqlite3_errmsg(sqlite3_db_handle(s)));
  }
  return Error();
}

void ResetStmt(sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

// Makes `ctx` the context the progress and busy handlers of `c` consult for
// one scope. Preparing a statement may wait on a lock too (reading the
// schema), so the scope covers preparing as well as stepping.
class ConnContext {
 public:
  ConnContext(Conn& c, const Context& ctx) : c_(c), saved_(c.ctx) { c.ctx = &ctx; }
  ~ConnContext() { c_.ctx = saved_; }
  ConnContext(const ConnContext&) = delete;
  ConnContext& operator=(const ConnContext&) = delete;

 private:
  Conn& c_;
  const Context* saved_;
};

// The error of a failed prepare: the context's when it ended the wait.
Error PrepareError(Error err, const Context& ctx) { return ctx.Done() ? ctx.Err() : err; }

// Steps `s` to its end under `ctx`, then resets it.
Error StepToEnd(Conn& c, sqlite3_stmt* s, const Context& ctx) {
  int rc;
  {
    ConnContext scope(c, ctx);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
  }
  Error err = rc == SQLITE_DONE ? Error() : StepError(c, rc, ctx);
  ResetStmt(s);
  return err;
}

// Runs `sql` on `c` without the cache: for a text whose cached statement is
// held by an open cursor on the same connection.
Result<ExecResult> ExecUncached(Conn& c, const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  ConnContext scope(c, ctx);
  bool first = true;
  ExecResult res;
  while (!IsBlank(sql)) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(c.db, sql.data(), static_cast<int>(sql.size()), &s, &tail) != SQLITE_OK) {
      return Fail(PrepareError(LastError(c), ctx));
    }
    if (s == nullptr) break;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    Error err;
    if (first) {
      if (!args.empty() && !IsBlank(sql)) err = Error::New("sql: arguments given for several statements");
      if (!err) err = Bind(s, args);
    }
    if (!err) err = StepToEnd(c, s, ctx);
    sqlite3_finalize(s);
    if (err) return Fail(err);
    first = false;
    res = ExecResult{sqlite3_changes64(c.db)};
  }
  return res;
}

}  // namespace

namespace detail {

Result<ExecResult> ExecOn(Conn& c, const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx.Done()) return Fail(ctx.Err());
  ConnContext scope(c, ctx);
  auto found = Lookup(c, sql);
  if (!found) return Fail(PrepareError(found.error(), ctx));
  Entry& e = **found;
  if (e.in_use) return ExecUncached(c, ctx, sql, args);
  if (!args.empty() && !e.complete) {
    if (Error err = PrepareNext(c, e)) return Fail(PrepareError(err, ctx));
    if (e.stmts.size() > 1) return Fail(Error::New("sql: arguments given for several statements"));
  }
  ExecResult res;
  for (std::size_t i = 0;; ++i) {
    if (i == e.stmts.size()) {
      if (e.complete) break;
      if (Error err = PrepareNext(c, e)) return Fail(PrepareError(err, ctx));
      if (i == e.stmts.size()) break;
    }
    sqlite3_stmt* s = e.stmts[i];
    if (i == 0) {
      if (Error err = Bind(s, args)) {
        ResetStmt(s);
        return Fail(err);
      }
    }
    if (Error err = StepToEnd(c, s, ctx)) return Fail(err);
    res = ExecResult{sqlite3_changes64(c.db)};
  }
  return res;
}

// How many idle connections a pool without a limit keeps. A burst of
// concurrent statements opens as many connections as it needs; once it is
// over, the connections beyond these few are closed, each with its page
// cache (up to 2 MiB) and prepared statements, instead of being held for
// the life of the process.
constexpr std::size_t kMaxIdle = 4;

// A statement positioned on its rows, with the connection it runs on.
struct Cursor {
  Pool* pool = nullptr;  // set when the cursor gives the connection back itself
  Conn* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  Entry* entry = nullptr;  // null when `stmt` was prepared for this cursor alone
  Context ctx;
  Error err;
  bool on_row = false;

  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { Finish(); }

  bool Step() {
    on_row = false;
    if (stmt == nullptr) return false;
    if (ctx.Done()) {
      err = ctx.Err();
      Finish();
      return false;
    }
    conn->ctx = &ctx;
    int rc = sqlite3_step(stmt);
    conn->ctx = nullptr;
    if (rc == SQLITE_ROW) {
      on_row = true;
      return true;
    }
    if (rc != SQLITE_DONE) err = StepError(*conn, rc, ctx);
    Finish();
    return false;
  }

  void Finish() {
    on_row = false;
    if (stmt != nullptr) {
      if (entry != nullptr) {
        ResetStmt(stmt);
        entry->in_use = false;
      } else {
        sqlite3_finalize(stmt);
      }
      stmt = nullptr;
      --conn->cursors;
    }
    if (pool != nullptr) pool->Release(conn);
    pool = nullptr;
    conn = nullptr;
  }
};

Result<Conn*> Pool::Acquire(const Context& ctx) {
  auto c = Take(ctx);
  if (!c) return c;
  if (Error err = SetSyncLevel(**c, ctx)) {
    Release(*c);
    return Fail(err);
  }
  return c;
}

Result<Conn*> Pool::Take(const Context& ctx) {
  bool ended = false;          // set under `mu` when ctx ends while waiting
  Context::Registration wake;  // outlives every hold of `mu` below
  bool reserved = false;
  for (bool registered = false;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    {
      MutexLock lock(mu);
      while (registered && !closed && idle.empty() && AtLimit() && !ended) cv.Wait(mu);
      if (closed) return Fail(ErrClosed());
      if (!idle.empty()) {
        Conn* c = idle.back().release();
        idle.pop_back();
        return c;
      }
      if (!AtLimit()) {
        ++open;
        reserved = true;
      }
    }
    if (reserved) break;
    if (!registered) {
      // Registered outside `mu`: the callback takes `mu`, and it runs at once
      // on this thread when ctx has just ended.
      wake = ctx.OnDone([this, &ended] {
        MutexLock lock(mu);
        ended = true;
        cv.NotifyAll();
      });
      registered = true;
    }
  }
  auto c = Connect(ctx);
  if (!c) {
    {
      MutexLock lock(mu);
      --open;
    }
    cv.NotifyAll();
    return Fail(c.error());
  }
  return c->release();
}

void Pool::Release(Conn* conn) {
  std::unique_ptr<Conn> c(conn);
  assert(c->cursors == 0);
  if (!sqlite3_get_autocommit(c->db)) {
    // A transaction begun by hand through Exec must not leak into the next
    // user of this connection.
    (void)ExecOn(*c, Context(), "ROLLBACK", {});
    if (!sqlite3_get_autocommit(c->db)) c.reset();
  }
  if (c != nullptr && c->discard) c.reset();
  {
    MutexLock lock(mu);
    if (c != nullptr && !closed && (max_open > 0 || idle.size() < kMaxIdle)) {
      idle.push_back(std::move(c));
    } else {
      --open;
    }
  }
  cv.NotifyAll();
  // A connection not kept is closed here, outside the lock.
}

Result<std::unique_ptr<Conn>> Pool::Connect(const Context& ctx) {
  auto c = std::make_unique<Conn>();
  // NOFOLLOW: a database is never reached through a symbolic link (in any
  // element of its path), which could lead it to another user's file.
  int rc = sqlite3_open_v2(
      uri.c_str(), &c->db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    Error err = c->db ? LastError(*c) : Error::New(sqlite3_errstr(rc));
    return Fail(err);
  }
  sqlite3_progress_handler(c->db, kProgressInterval, &OnProgress, c.get());
  // The busy timeout is kept by our own handler, which also honours the
  // statement's context; running the pragma would replace the handler.
  c->busy_timeout = busy_timeout;
  sqlite3_busy_handler(c->db, &OnBusy, c.get());
  for (const std::string& p : pragmas) {
    if (auto r = RunPragma(*c, ctx, p); !r) return Fail(r.error());
  }
  auto level = RunPragma(*c, ctx, "synchronous");
  if (!level) return Fail(level.error());
  auto mode = RunPragma(*c, ctx, "journal_mode");
  if (!mode) return Fail(mode.error());
  c->sync_own = c->sync_now = std::atoi(level->c_str());
  c->wal = *mode == "wal";
  sqlite3_commit_hook(c->db, &OnCommit, c.get());
  c->pool = this;
  if (background_checkpoints && c->wal) {
    auto pages = RunPragma(*c, ctx, "wal_autocheckpoint");
    if (!pages) return Fail(pages.error());
    c->checkpoint_pages = std::atoi(pages->c_str());
    // Replaces SQLite's own hook, which checkpoints on the committing thread.
    if (c->checkpoint_pages > 0) sqlite3_wal_hook(c->db, &OnWalCommit, c.get());
  }
  return c;
}

int OnWalCommit(void* arg, sqlite3* db, const char* name, int frames) {
  const Conn* c = static_cast<const Conn*>(arg);
  if (frames < c->checkpoint_pages) return SQLITE_OK;
  // Past four times the size the checkpointer has fallen behind (or cannot
  // start): the committing connection copies, as SQLite itself would, so
  // that the log stays bounded.
  if (frames >= 4 * c->checkpoint_pages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  c->pool->RequestCheckpoint();
  return SQLITE_OK;
}

void Pool::RequestCheckpoint() {
  {
    MutexLock lock(checkpoint_mu);
    if (checkpoint_stop || checkpoint_wanted) return;
    if (!checkpointer.joinable()) {
      // Called from SQLite's hook, which no exception may leave; without
      // a thread the committers copy the log themselves.
      try {
        checkpointer = std::thread([this] { RunCheckpointer(); });
      } catch (const std::system_error&) {
        return;
      }
    }
    checkpoint_wanted = true;
  }
  checkpoint_cv.NotifyAll();
}

void Pool::RunCheckpointer() {
  std::unique_ptr<Conn> own;
  for (;;) {
    {
      MutexLock lock(checkpoint_mu);
      while (!checkpoint_wanted && !checkpoint_stop) checkpoint_cv.Wait(checkpoint_mu);
      if (checkpoint_stop) break;
      checkpoint_wanted = false;
    }
    if (own == nullptr) {
      auto c = Connect(Background());
      if (!c) continue;  // the committers' own copies keep the log bounded
      own = std::move(*c);
    }
    // PASSIVE: copies what no reader still needs, never waits for a lock,
    // and lets the writers go on meanwhile. Under the connection's own
    // synchronous level it syncs the log before and the database after.
    int rc = sqlite3_wal_checkpoint_v2(own->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      MutexLock lock(checkpoint_mu);
      if (rc == SQLITE_OK) ++checkpoints_done;
    }
    checkpoint_cv.NotifyAll();
  }
}

Result<std::string> Pool::RunPragma(Conn& c, const Context& ctx, std::string_view pragma) {
  ConnContext scope(c, ctx);
  std::string sql = fmt::format("PRAGMA {}", pragma);
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(c.db, sql.c_str(), static_cast<int>(sql.size()), &s, &tail) != SQLITE_OK) {
    return Fail(PrepareError(LastError(c), ctx));
  }
  if (s == nullptr || !IsBlank(tail)) {
    sqlite3_finalize(s);
    return Fail(Error::New(fmt::format("sql: invalid pragma {}", Quote(pragma))));
  }
  std::string value;
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    if (const unsigned char* t = sqlite3_column_text(s, 0)) value = reinterpret_cast<const char*>(t);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
  }
  Error err = rc == SQLITE_DONE ? Error() : StepError(c, rc, ctx);
  sqlite3_finalize(s);
  if (err) return Fail(err);
  return value;
}

Error Pool::Close() {
  std::thread stopping;
  {
    MutexLock lock(checkpoint_mu);
    checkpoint_stop = true;
    stopping = std::move(checkpointer);
  }
  checkpoint_cv.NotifyAll();
  // A checkpoint under way ends by itself (it waits for no lock).
  if (stopping.joinable()) stopping.join();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    MutexLock lock(mu);
    closed = true;
    conns.swap(idle);
    open -= static_cast<int>(conns.size());
  }
  Error first;
  for (auto& c : conns) {
    Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace detail

using detail::Cursor;
using detail::Pool;

namespace {

// Opens a cursor on `c` for a single-statement `sql`. The cursor does not
// yet own the connection; the caller decides.
Result<std::unique_ptr<Cursor>> OpenCursor(Conn& c, const Context& ctx, std::string_view sql,
                                           std::span<const Arg> args) {
  if (ctx.Done()) return Fail(ctx.Err());
  ConnContext scope(c, ctx);
  auto found = Lookup(c, sql);
  if (!found) return Fail(PrepareError(found.error(), ctx));
  Entry& e = **found;
  if (!e.complete && !e.in_use && e.stmts.size() == 1) {
    if (Error err = PrepareNext(c, e)) return Fail(PrepareError(err, ctx));
  }
  if (e.stmts.empty()) return Fail(Error::New("sql: empty query"));
  if (e.stmts.size() > 1) return Fail(Error::New("sql: a query must be a single statement"));
  auto cur = std::make_unique<Cursor>();
  cur->conn = &c;
  cur->ctx = ctx;
  if (e.in_use) {
    if (sqlite3_prepare_v2(c.db, sql.data(), static_cast<int>(sql.size()), &cur->stmt, nullptr) != SQLITE_OK) {
      return Fail(PrepareError(LastError(c), ctx));
    }
  } else {
    cur->stmt = e.stmts[0];
    cur->entry = &e;
    e.in_use = true;
  }
  ++c.cursors;
  if (Error err = Bind(cur->stmt, args)) {
    cur->Finish();
    return Fail(err);
  }
  return cur;
}

}  // namespace

// ---- Rows and Row ----

Rows::Rows(std::unique_ptr<Cursor> c) : c_(std::move(c)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() { return c_ != nullptr && c_->Step(); }

Error Rows::Err() const { return c_ ? c_->err : Error(); }

Error Rows::Close() {
  if (c_ == nullptr) return Error();
  c_->Finish();
  return c_->err;
}

Error Rows::ScanInto(std::span<const Dest> dest) {
  if (c_ == nullptr || !c_->on_row) return Error::New("sql: Scan called without a current row");
  return ScanColumns(c_->stmt, dest);
}

Row::Row(std::unique_ptr<Cursor> c, Error err) : c_(std::move(c)), err_(std::move(err)) {}

Row Row::First(std::unique_ptr<Cursor> cur) {
  if (!cur->Step()) {
    Error err = cur->err ? cur->err : ErrNoRows();
    return Row(nullptr, err);
  }
  return Row(std::move(cur), Error());
}
Row::Row(Row&&) noexcept = default;
Row& Row::operator=(Row&&) noexcept = default;
Row::~Row() = default;

Error Row::ScanInto(std::span<const Dest> dest) {
  if (err_) return err_;
  if (c_ == nullptr) return Error::New("sql: row already scanned");
  Error err = ScanColumns(c_->stmt, dest);
  c_.reset();
  return err;
}

// ---- Tx ----

Tx::Tx(Pool* pool, Conn* conn, Context ctx)
    : pool_(pool), conn_(conn), ctx_(std::move(ctx)), changes_at_begin_(sqlite3_total_changes64(conn->db)) {}

Tx::Tx(Tx&& other) noexcept
    : pool_(other.pool_),
      conn_(std::exchange(other.conn_, nullptr)),
      ctx_(std::move(other.ctx_)),
      changes_at_begin_(other.changes_at_begin_),
      data_version_(std::exchange(other.data_version_, std::nullopt)),
      notes_(std::move(other.notes_)),
      triggers_off_(std::exchange(other.triggers_off_, false)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    pool_ = other.pool_;
    conn_ = std::exchange(other.conn_, nullptr);
    ctx_ = std::move(other.ctx_);
    changes_at_begin_ = other.changes_at_begin_;
    data_version_ = std::exchange(other.data_version_, std::nullopt);
    notes_ = std::move(other.notes_);
    triggers_off_ = std::exchange(other.triggers_off_, false);
  }
  return *this;
}

Tx::~Tx() { (void)Rollback(); }

Error Tx::Commit() {
  if (conn_ == nullptr) return ErrTxDone();
  return Finish("COMMIT", ctx_);
}

Error Tx::Rollback() {
  if (conn_ == nullptr) return Error();
  return Finish("ROLLBACK", Context());
}

namespace {

// Turns the triggers of connection `db` on or off.
Error enableTriggers(sqlite3* db, bool on) {
  int now = -1;
  if (int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now); rc != SQLITE_OK) {
    return Error::New(fmt::format("sql: turn triggers {}: {}", on ? "on" : "off", sqlite3_errstr(rc)));
  }
  if (now != (on ? 1 : 0)) return Error::New(fmt::format("sql: triggers stayed {}", now ? "on" : "off"));
  return Error();
}

}  // namespace

Error Tx::SetTriggers(bool on) {
  if (conn_ == nullptr) return ErrTxDone();
  if (on == !triggers_off_) return Error();
  // The switch makes SQLite prepare every statement of the connection
  // anew, which a statement part way through its rows must not meet.
  if (conn_->cursors > 0) return Error::New("sql: triggers switched while a query's rows are open");
  // Off counts from the attempt, so that Finish turns them on in any case.
  if (!on) triggers_off_ = true;
  Error err = enableTriggers(conn_->db, on);
  if (on && !err) triggers_off_ = false;
  return err;
}

Error Tx::Finish(std::string_view sql, const Context& ctx) {
  Conn& c = *std::exchange(conn_, nullptr);
  Lease back(pool_, &c);
  assert(c.cursors == 0);
  if (std::exchange(triggers_off_, false)) {
    if (Error err = enableTriggers(c.db, true)) {
      // Without its triggers the connection would write past their upkeep:
      // the transaction is undone and the connection closed.
      c.discard = true;
      return err;
    }
  }
  Error err;
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (!sqlite3_get_autocommit(c.db)) {
    // (SQLite may already have rolled back on its own after an interrupt.)
    auto r = ExecOn(c, ctx, sql, {});
    if (!r) err = r.error();
  } else if (sql == "COMMIT") {
    err = Error::New("sql: transaction was rolled back by an earlier failure");
  }
  if (sql == "COMMIT" && !err && data_version_) {
    // A commit leaves the connection's own data version as it was; its
    // total changes now count this transaction's rows, so the next
    // transaction finds the notes valid until something else writes.
    std::int64_t changes = sqlite3_total_changes64(c.db);
    for (auto& [key, value] : notes_) c.memos[key] = {*data_version_, changes, value};
  }
  notes_.clear();
  // Giving the connection back rolls back whatever is still open.
  return err;
}

Result<std::int64_t> Tx::DataVersion() {
  if (data_version_) return *data_version_;
  std::int64_t v = 0;
  if (Error err = QueryRow(ctx_, "PRAGMA data_version").Scan(v)) return Fail(err);
  data_version_ = v;
  return v;
}

Result<std::optional<std::int64_t>> Tx::Recall(std::string_view key) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  auto version = DataVersion();
  if (!version) return Fail(version.error());
  auto it = conn_->memos.find(key);
  if (it == conn_->memos.end()) return std::optional<std::int64_t>();
  const Conn::Memo& m = it->second;
  if (m.data_version != *version || m.total_changes != changes_at_begin_) {
    conn_->memos.erase(it);
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(m.value);
}

Error Tx::Note(std::string_view key, std::int64_t value) {
  if (conn_ == nullptr) return ErrTxDone();
  if (auto version = DataVersion(); !version) return version.error();
  notes_.emplace_back(std::string(key), value);
  return Error();
}

Result<ExecResult> Tx::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  return ExecOn(*conn_, ctx, sql, args);
}

Result<Rows> Tx::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (conn_ == nullptr) return Fail(ErrTxDone());
  auto cur = OpenCursor(*conn_, ctx, sql, args);
  if (!cur) return Fail(cur.error());
  return Rows(std::move(*cur));
}

Row Tx::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (conn_ == nullptr) return Row(nullptr, ErrTxDone());
  auto cur = OpenCursor(*conn_, ctx, sql, args);
  if (!cur) return Row(nullptr, cur.error());
  return Row::First(std::move(*cur));
}

// ---- DB ----

Result<std::unique_ptr<DB>> DB::Open(std::string_view dsn) {
  auto settings = detail::ParseDSN(dsn);
  if (!settings) return Fail(settings.error());
  auto pool = std::make_unique<Pool>();
  pool->uri = std::move(settings->uri);
  pool->busy_timeout = settings->busy_timeout;
  pool->pragmas = std::move(settings->pragmas);
  pool->max_open = settings->memory ? 1 : 0;
  pool->id = g_next_pool_id.fetch_add(1, std::memory_order_relaxed);
  return std::unique_ptr<DB>(new DB(std::move(pool)));
}

DB::DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

DB::~DB() { (void)Close(); }

Error DB::Close() { return pool_->Close(); }

void DB::CheckpointInBackground() { pool_->background_checkpoints = true; }

bool DB::WaitForBackgroundCheckpoints(int n, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(pool_->checkpoint_mu);
  while (pool_->checkpoints_done < n) {
    if (!pool_->checkpoint_cv.WaitUntil(pool_->checkpoint_mu, deadline) && pool_->checkpoints_done < n) return false;
  }
  return true;
}

int DB::OpenConnections() const {
  MutexLock lock(pool_->mu);
  return pool_->open;
}

Result<Tx> DB::Begin(const Context& ctx, TxMode mode) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  Lease lease(pool_.get(), *c);
  auto r = ExecOn(**c, ctx, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN", {});
  if (!r) return Fail(r.error());
  return Tx(pool_.get(), lease.Release(), ctx);
}

Result<ExecResult> DB::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  Lease lease(pool_.get(), *c);
  return ExecOn(**c, ctx, sql, args);
}

Result<Rows> DB::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Fail(c.error());
  Lease lease(pool_.get(), *c);
  auto cur = OpenCursor(**c, ctx, sql, args);
  if (!cur) return Fail(cur.error());
  (*cur)->pool = pool_.get();
  lease.Release();
  return Rows(std::move(*cur));
}

Row DB::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto c = pool_->Acquire(ctx);
  if (!c) return Row(nullptr, c.error());
  Lease lease(pool_.get(), *c);
  auto cur = OpenCursor(**c, ctx, sql, args);
  if (!cur) return Row(nullptr, cur.error());
  (*cur)->pool = pool_.get();
  lease.Release();
  return Row::First(std::move(*cur));
}

}  // namespace ferrylink::base::sqlite
