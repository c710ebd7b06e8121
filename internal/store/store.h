// The local store: store.db, the program's own mirror of the linked
// account's chats and messages, in SQLite.
//
// The store is passive: no threads, timers, caches or locks of its own, and
// it never logs. Every operation runs one or more statements on a pool of
// connections and returns its result or error. It is called from many threads
// at once (request workers, the network library's event threads, background
// look-ups); SQLite's locking in write-ahead-log mode and a 5-second busy
// timeout order concurrent access, and writes that belong together run in one
// transaction.
//
// Every operation takes the caller's context first; a context that ends stops
// the running statement, and the operation returns the context's error
// (base::Canceled() or base::DeadlineExceeded()). SQLite's errors are
// returned unchanged unless a wrap text is named; wrapped errors keep their
// cause reachable through base::Is.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/base/time.h"

namespace ferrylink::store {

// The store's sentinel, "not found": a chat, message or row that is not
// stored. Recognise it with base::Is, also through wrappers.
const base::Error& ErrNotFound();

// The data-source name under which the program opens a SQLite file (both
// store.db and the network library's session.db): "file:", the path, and the
// settings busy_timeout 5000 ms, foreign keys on and, unless the path is
// ":memory:", the write-ahead-log journal. In the path, "%", "?" and "#" are
// escaped (and the second "/" of a leading "//"), so that every path names
// its own file; ordinary paths appear unchanged. For "/data/store.db":
// file:/data/store.db?_pragma=foreign_keys%281%29&_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29
std::string DSN(std::string_view path);

class Store {
 public:
  // Opens (creating when missing) the database at `path`, or a fresh private
  // in-memory database for ":memory:" (whose one connection all operations
  // share), and creates the schema when it is not there; existing tables and
  // rows are kept. Errors: "open store: ..." when the handle cannot be made,
  // "create schema: ..." when the file cannot be opened or created, is not a
  // database, or ctx ends.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes every connection and returns the closing error. No operation may
  // be running, and none may start afterwards.
  base::Error Close();

  // Empties both tables (messages first, each statement committed by itself);
  // the tables, index and file remain.
  base::Error Reset(const base::Context& ctx);

  // Replaces the clock that decides whether a chat is muted now. Tests only:
  // call before the store is shared between threads.
  void SetNowForTesting(std::function<base::Instant()> now) { now_ = std::move(now); }

 private:
  explicit Store(std::unique_ptr<base::sqlite::DB> db);

  // Constant after Open (but see SetNowForTesting); the pool is thread-safe.
  std::unique_ptr<base::sqlite::DB> db_;
  std::function<base::Instant()> now_;
};

}  // namespace ferrylink::store
