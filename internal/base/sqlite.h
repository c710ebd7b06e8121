// The SQLite layer: the one place that uses the SQLite C API.
//
// A DB is a pool of connections to one database, opened from a data-source
// name. Each statement borrows a connection for as long as it runs (a cursor
// until it is closed, a transaction from Begin to Commit or Rollback) and gives
// it back afterwards. Each connection keeps the statements it has prepared,
// keyed by their SQL text, so a text is prepared once per connection and later
// runs only bind and step. A file database opens as many connections as
// statements run at once; of those given back, four stay open for later use
// and the rest are closed.
//
// Data-source names. A name is either a plain file name or a "file:" URI as
// SQLite reads it ("%", "?" and "#" in the path escaped as %25, %3F, %23).
// Every query parameter "_pragma" (form-encoded, e.g.
// "_pragma=foreign_keys%281%29") applies to each new connection before its
// first statement: a busy_timeout sets this layer's busy handler (below), the
// others run as "PRAGMA <value>" in the order the name carries them. Other parameters are SQLite's own
// ("mode=ro", ...). The name ":memory:" (or "file::memory:...", or
// "mode=memory") opens a private in-memory database; its pool holds one
// connection, so that every operation sees the same database, and an operation
// waits for that connection until it is free or its context ends.
//
// Symbolic links. Connections open with SQLITE_OPEN_NOFOLLOW: a file path
// with a symbolic link in any of its elements fails to open ("unable to open
// database file"). A caller that accepts links above its directory gives
// the resolved path (PrivateDir::RealPath).
//
// Busy waits. The busy timeout from the data-source name is honoured by this
// layer's own busy handler, which also gives up as soon as the statement's
// context ends. Because the handler is ours, "PRAGMA busy_timeout" reads 0 on
// these connections; do not set it through SQL, that would drop the handler.
//
// Cancellation. Every operation takes a base::Context. When the context ends
// before the operation starts, while it waits for a pooled connection, while a
// statement runs (a progress handler checks the context every thousand
// virtual-machine instructions) or while it waits on a lock, the operation stops and
// returns the context's error: base::Canceled() or base::DeadlineExceeded(),
// which base::Is recognises.
//
// Errors. SQLite failures are returned as a base::Error whose text is SQLite's
// message ("FOREIGN KEY constraint failed", "database is locked"). Misuse of
// this layer (a wrong number of arguments, a NULL scanned into a plain int)
// gives an error that starts with "sql: ". A single-row read that finds no row
// gives ErrNoRows().
//
// Threads. DB may be used by any number of threads at once; concurrent
// statements run on different connections and meet only in SQLite's own
// locking. Tx, Rows and Row belong to one thread at a time (they may be moved
// to another thread, never shared). A Tx, Rows or Row must end before the DB
// that made it is closed or destroyed, and a Rows or Row made through a Tx must
// end before that Tx does.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ferrylink::base::sqlite {

// A single-row read found no row: "sql: no rows in result set".
const Error& ErrNoRows();

// Bytes to bind as a BLOB (a std::string argument binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// One statement argument: NULL, an integer (bool as 0 or 1), a real, text or
// a blob. An absent std::optional binds NULL. Text and blobs are copied into
// the statement when bound, so an Arg may refer to a temporary.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };

  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}
  template <std::integral T>
  Arg(T v) : kind_(Kind::kInt), int_(static_cast<std::int64_t>(v)) {}
  Arg(double v) : kind_(Kind::kReal), real_(v) {}
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  Arg(const char* v) : kind_(Kind::kText), text_(v) {}
  Arg(Blob v) : kind_(Kind::kBlob), text_(v.bytes) {}
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  std::string_view bytes() const { return text_; }

 private:
  Kind kind_ = Kind::kNull;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};

// Where Scan copies one column. A NULL column is accepted only by the
// std::optional destinations; an integer destination accepts only INTEGER
// columns; a string or byte vector takes TEXT and BLOB as bytes (and numbers
// as their text); a double takes INTEGER and REAL.
using Dest = std::variant<std::int64_t*, int*, bool*, double*, std::string*, std::vector<std::uint8_t>*,
                          std::optional<std::int64_t>*, std::optional<bool>*, std::optional<std::string>*>;

// Anything that copies the columns of one result row into destinations, one
// per column, in order: a cursor positioned on a row or a single-row result.
class Scanner {
 public:
  template <class... T>
  Error Scan(T&... dest) {
    std::array<Dest, sizeof...(T)> d{Dest(&dest)...};
    return ScanInto(d);
  }
  // Fails with an "sql: " error when the number of destinations differs from
  // the number of columns or a value does not fit its destination.
  virtual Error ScanInto(std::span<const Dest> dest) = 0;

 protected:
  ~Scanner() = default;
};

// The outcome of a statement that changes rows.
struct ExecResult {
  std::int64_t rows_affected = 0;  // rows changed by the (last) statement
};

class Rows;
class Row;
class Tx;
class DB;

namespace detail {
struct Pool;
struct Conn;
struct Cursor;
}  // namespace detail

// Runs statements: the pool (each statement on a connection of its own) or a
// transaction (every statement on the transaction's connection). Parameters
// are positional ("?") or numbered ("?1"); the arguments fill them in order
// (argument i sets parameter i), and their number must equal the highest
// parameter number.
class Executor {
 public:
  // Runs `sql` to its end, discarding any rows. `sql` may hold several
  // statements separated by ";" only when no arguments are given; they run in
  // order, each by itself, and the first failure stops the rest.
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return ExecArgs(ctx, sql, a);
  }
  // A cursor over the rows of one statement; it holds its connection until
  // it reaches the end, fails or is closed. Query fails when the statement
  // cannot be prepared or bound; failures while stepping show in Rows::Next
  // and Rows::Err.
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args);
  // The first row of one statement, to be read with Row::Scan.
  template <class... A>
  Row QueryRow(const Context& ctx, std::string_view sql, const A&... args);

  virtual Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;

 protected:
  ~Executor() = default;
};

// A cursor over a result. Typical use:
//   auto rows = db.Query(ctx, "SELECT a, b FROM t WHERE c = ?", c);
//   if (!rows) return Fail(rows.error());
//   while (rows->Next()) { if (Error e = rows->Scan(a, b)) return Fail(e); }
//   if (Error e = rows->Err()) return Fail(e);
// The context given to Query applies to every step.
class Rows final : public Scanner {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row: true when there is one; false at the end, after a
  // failure (see Err) or after Close. The connection is given back as soon as
  // Next returns false.
  bool Next();
  // The failure that ended the rows, or the empty error.
  Error Err() const;
  // Ends the cursor early and gives its connection back; returns Err().
  Error Close();

  Error ScanInto(std::span<const Dest> dest) override;

 private:
  friend class DB;
  friend class Tx;
  explicit Rows(std::unique_ptr<detail::Cursor> c);
  std::unique_ptr<detail::Cursor> c_;
};

// The first row of a statement. Scan copies it and ends the statement; it
// returns the statement's failure, ErrNoRows() when there is no row, or the
// error of copying. The connection is held until Scan or destruction.
class Row final : public Scanner {
 public:
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;
  ~Row();

  Error ScanInto(std::span<const Dest> dest) override;

 private:
  friend class DB;
  friend class Tx;
  Row(std::unique_ptr<detail::Cursor> c, Error err);
  // Steps `c` to its first row.
  static Row First(std::unique_ptr<detail::Cursor> c);
  std::unique_ptr<detail::Cursor> c_;
  Error err_;
};

enum class TxMode {
  kDeferred,   // "BEGIN": locks are taken by the first statement that needs them
  kImmediate,  // "BEGIN IMMEDIATE": the write lock is taken at once
};

// A transaction on one pooled connection, held from Begin until Commit,
// Rollback or destruction. Destroying a Tx that was not committed rolls it
// back, so every early return of a caller undoes its work.
class Tx final : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  // Commits and gives the connection back. When the context given to Begin
  // has ended, or COMMIT fails, the transaction is rolled back instead and
  // that error returned. A second call returns "sql: transaction has already
  // been committed or rolled back".
  Error Commit();
  // Rolls back and gives the connection back; runs even when the context has
  // ended. Rolling back a finished transaction does nothing.
  Error Rollback();

  // Numbers a connection keeps from one transaction to the next, for
  // aggregates too costly to compute each time (a row count over a large
  // table). A noted number holds while the database is as the noting
  // transaction left it: Recall gives it back only when no row has been
  // changed through this connection since (sqlite3_total_changes64, read at
  // Begin) and no other connection, of this process or another, has
  // committed since (PRAGMA data_version, which Recall and Note read; the
  // first of them starts the transaction's read snapshot). Changes of schema
  // made through the same connection are not seen, nor are numbers shared
  // between connections: a Recall on another connection finds nothing.
  //
  // Recall: the number noted under `key`, nullopt when there is none or it
  // may be stale, or the error of reading the data version.
  Result<std::optional<std::int64_t>> Recall(std::string_view key);
  // Notes `value` under `key` as the number of the database this transaction
  // leaves: kept by the connection when Commit succeeds, dropped on
  // rollback. The caller derives it from what the transaction read and
  // wrote, and must not change the database after the transaction ends.
  Error Note(std::string_view key, std::int64_t value);

  // Turns the triggers of this transaction's connection off (false) or on
  // again, for a run of writes whose upkeep the caller does itself, in bulk,
  // within the transaction: SQLite runs every trigger of a row, and
  // allocates its frame, before the trigger's condition can say no. Only
  // this transaction's statements are affected; the connection's statements
  // are prepared anew when next run, with or without the triggers.
  // Finishing the transaction turns them on again before the connection
  // goes back to the pool. Call it with no Rows of the transaction open.
  // Errors: "sql: transaction has already been committed or rolled back",
  // "sql: triggers switched while a query's rows are open", or SQLite's.
  Error SetTriggers(bool on);

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

 private:
  friend class DB;
  Tx(detail::Pool* pool, detail::Conn* conn, Context ctx);
  Error Finish(std::string_view sql, const Context& ctx);
  Result<std::int64_t> DataVersion();

  detail::Pool* pool_ = nullptr;
  detail::Conn* conn_ = nullptr;  // null once finished
  Context ctx_;
  std::int64_t changes_at_begin_ = 0;                        // the connection's total changes before BEGIN
  std::optional<std::int64_t> data_version_;                 // read once per transaction
  std::vector<std::pair<std::string, std::int64_t>> notes_;  // taken on a successful Commit
  bool triggers_off_ = false;                                // turned on again by Finish
};

class DB final : public Executor {
 public:
  // Prepares a pool for `dsn`; a private in-memory database gets one
  // connection, a file as many as there are concurrent users. No connection
  // is made here: the first statement opens one, so a file that cannot be
  // opened, or is not a database, fails that statement. Fails only for a
  // malformed name.
  static Result<std::unique_ptr<DB>> Open(std::string_view dsn);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes like Close().
  ~DB();

  // Closes every pooled connection and returns the first closing error.
  // Operations started afterwards fail with "sql: database is closed".
  Error Close();

  // Copies the write-ahead log into the database on a thread of the pool's
  // own, on a connection of its own, rather than on the thread whose commit
  // filled it, so that a thread writing many transactions in a row does not
  // stop for the copy. The size that asks for a copy is each connection's
  // wal_autocheckpoint setting; should the log reach four times that, the
  // committing connection copies it itself, as SQLite would, so that it
  // stays bounded. Copies are PASSIVE (they take no lock anyone waits for)
  // and sync as the settings say. Call it before the first statement; a
  // database not in WAL mode is left as it is. Close stops the thread,
  // waiting for a copy under way.
  void CheckpointInBackground();
  // For tests: whether the checkpointer has made `n` copies by `deadline`.
  bool WaitForBackgroundCheckpoints(int n, std::chrono::steady_clock::time_point deadline);

  // Begins a transaction on a connection of its own.
  Result<Tx> Begin(const Context& ctx, TxMode mode = TxMode::kDeferred);

  // Grouped syncs, for a thread that makes many small writes and needs
  // them on disk only at moments it chooses (before it tells a peer that
  // they are stored). After DeferSyncs, the commits the calling thread
  // makes on this database return once they are in the write-ahead log,
  // without waiting for the disk; SyncDeferred then makes all of them
  // durable with one sync of the log and ends the deferral. Until then a
  // power loss may undo them (a crash of the process alone does not).
  //
  // Only the calling thread's commits are affected: other threads' commits
  // still wait for the disk, and so make the log durable for everyone, and
  // a checkpoint still syncs the log before it copies it. A database that
  // is not in WAL mode, or whose settings already skip the commit syncs
  // (synchronous NORMAL or OFF), commits as before.
  //
  // One database per thread at a time: DeferSyncs fails while the thread
  // has commits on another database that wait for their sync. Calling it
  // again for the same database changes nothing. SyncDeferred does nothing
  // when the thread does not defer this database; when the sync fails it
  // returns the error and the deferral stays, so that a later SyncDeferred
  // tries again.
  Error DeferSyncs();
  Error SyncDeferred(const Context& ctx);

  // Connections currently open (idle or in use).
  int OpenConnections() const;

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

 private:
  explicit DB(std::unique_ptr<detail::Pool> pool);
  std::unique_ptr<detail::Pool> pool_;
};

template <class... A>
Result<Rows> Executor::Query(const Context& ctx, std::string_view sql, const A&... args) {
  std::array<Arg, sizeof...(A)> a{Arg(args)...};
  return QueryArgs(ctx, sql, a);
}

template <class... A>
Row Executor::QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
  std::array<Arg, sizeof...(A)> a{Arg(args)...};
  return QueryRowArgs(ctx, sql, a);
}

}  // namespace ferrylink::base::sqlite
