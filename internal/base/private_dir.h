// A directory that only its owner can change, and the files in it: where the
// program keeps what must stay its user's (the session's keys, the mirrored
// messages, the lock that lets one process at a time use the directory).
//
// Anyone else who could add names to the directory could plant, where a file
// is about to be opened, a symbolic link (so that the program tightens,
// creates or writes some other file), a FIFO (whose open blocks for good) or
// a file of their own. So there is one rule for the directory and every file
// in it:
//   - Open refuses a directory that is a symbolic link, is not owned by the
//     process's effective user, or that group or others may write to. It
//     holds the directory open (O_DIRECTORY | O_NOFOLLOW) from then on, and
//     every file is opened relative to that descriptor.
//   - OpenFile opens with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, so that a link
//     is refused and a FIFO opens at once; it then refuses what fstat shows
//     is not a regular file or not the user's, and takes every permission but
//     the owner's read and write away through the descriptor (never by path).
//
// SQLite still opens its databases by path. PrepareDatabase checks the file
// and its side files first and gives the path to open in RealPath(), the
// directory with no symbolic link in any element, as a connection opened
// with SQLITE_OPEN_NOFOLLOW needs. Once the directory has passed Open, nobody
// but its owner can put anything in it between the check and SQLite's open.
//
// Errors name the file (the directory's path as given, joined with the name)
// and the reason, with no prefix of their own: "<dir>/store.db: is a symbolic
// link", "<dir>/store.db: not a regular file", "<dir>/store.db: owned by
// another user", or the system's words ("open <dir>/store.db: Permission
// denied"). The directory's own refusals say how to mend it:
// "<dir>: is a symbolic link; give the directory it leads to instead",
// "<dir>: owned by another user; use a directory of your own",
// "<dir>: others may write to it (mode 0777); fix it with: chmod 700 <dir>".
// Every check is a non-blocking system call, so every answer comes at once.
//
// Thread safety: a PrivateDir does not change after Open; any thread may call
// its methods. An Fd belongs to one owner at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ferrylink::base {

// An open file descriptor, closed when the object goes; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes what is returned.
  int Release();

 private:
  int fd_ = -1;
};

// What OpenFile does when the name is absent.
enum class IfMissing {
  kFail,    // the system's error, "open <file>: No such file or directory"
  kCreate,  // creates it empty with mode 0600
  kSkip,    // returns an Fd that holds nothing
};

// How a file is opened: O_RDONLY or O_RDWR.
enum class Access { kRead, kReadWrite };

// Another process holds the lock of TryLock: "locked".
const Error& ErrLocked();

class PrivateDir {
 public:
  // Opens the existing directory at `path` and checks it (above). Trailing
  // separators are ignored; the elements before the last may be symbolic
  // links. Errors: the directory's refusals above, or
  // "open <path>: <reason>" (missing, not a directory, no permission).
  static Result<std::unique_ptr<PrivateDir>> Open(std::string path);

  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() = default;

  // The directory's path as given to Open, and `name` joined to it.
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const;
  // The same directory with every symbolic link resolved, and `name` in it.
  std::string RealPath(std::string_view name) const;

  // Opens `name`, a plain file name in the directory, under the rule above.
  // With IfMissing::kSkip an absent file gives an Fd that holds nothing.
  Result<Fd> OpenFile(std::string_view name, Access access, IfMissing missing) const;

  // Before SQLite opens the database `name` here: creates it empty with mode
  // 0600 when it is missing (SQLite gives the side files it creates the
  // database's mode), and checks and makes owner-only it and each of its
  // side files that exists ("-wal", "-shm", "-journal"). Returns
  // RealPath(name), the path to open.
  Result<std::string> PrepareDatabase(std::string_view name) const;

  // PrepareDatabase's checks and narrowing for a database SQLite already
  // has open in this process, without opening the files: closing any
  // descriptor of a file drops every lock the process holds on it, SQLite's
  // too, and another program closing the database would then take itself
  // for its last user and delete the write-ahead log under the open pool.
  // Missing files are left alone.
  Error NarrowOpenDatabase(std::string_view name) const;

  // Takes an exclusive lock on `name` (created when missing) without waiting
  // and writes the process id into it. The lock lasts as long as the returned
  // descriptor stays open, and the system drops it when the process ends,
  // however it ends. Another process holding it gives ErrLocked() (wrapped:
  // "<file>: locked"); LockHolder then names that process.
  Result<Fd> TryLock(std::string_view name) const;
  // The process id written into the lock file `name`; 0 when it cannot be
  // read (the holder may not have written it yet).
  long LockHolder(std::string_view name) const;

 private:
  PrivateDir(std::string path, std::string real, Fd fd)
      : path_(std::move(path)), real_(std::move(real)), fd_(std::move(fd)) {}

  // Constant after Open.
  const std::string path_;
  const std::string real_;
  const Fd fd_;
};

// PrepareDatabase for a database given by its path, for callers that do not
// hold its directory open: opens the directory `path` lies in (".", for a
// bare name) under the same rule, then prepares the file. Returns the path to
// open, or the errors of Open and PrepareDatabase.
Result<std::string> PreparePrivateDatabase(const std::string& path);
// NarrowOpenDatabase for a database given by its path, likewise.
Error NarrowPrivateDatabase(const std::string& path);

}  // namespace ferrylink::base
