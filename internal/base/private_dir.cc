/*
 * Holds a directory open by descriptor and reaches the files in it relative to that descriptor, so
 * a later change to the path cannot redirect the work. OpenFile carries the checks on a file, and
 * PrepareDatabase, TryLock and LockHolder go through it; NarrowOpenDatabase makes the same checks
 * by name, without opening anything. The two free functions at the end split a path into directory
 * and name and run the same steps on a directory opened just for that call.
 */
#include "internal/base/private_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/io.h"

namespace ferrylink::base {

namespace {

// The side files SQLite keeps beside a database: the write-ahead log, its
// shared-memory index and the rollback journal.
constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

// `s` as one word for a POSIX shell: as it is when it holds nothing the
// shell reads specially, else in single quotes.
std::string ShellWord(std::string_view s) {
  // An empty word needs quotes too, or the shell would see no argument at all.
  bool plain = !s.empty();
  for (char c : s) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // Without the self-check, assigning an Fd to itself would close the descriptor and then keep
    // its dead number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() {
  int fd = fd_;
  // Cleared so that the destructor does not close a number that now belongs to someone else.
  fd_ = -1;
  return fd;
}

const Error& ErrLocked() {
  static const Error e = Error::Sentinel("locked");
  return e;
}

Result<std::unique_ptr<PrivateDir>> PrivateDir::Open(std::string path) {
  // A trailing separator would make the system follow a link in the last
  // element whatever O_NOFOLLOW says.
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  Fd fd(::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // The lstat below may overwrite errno. It serves only the message: the refusal stands whatever
    // it finds.
    int saved = errno;
    struct stat st;
    if (::lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Error::New(path + ": is a symbolic link; give the directory it leads to instead"));
    }
    return Fail(ErrnoError("open " + path, saved));
  }
  struct stat st;
  // Asked of the descriptor, not the path, so owner and mode are those of the directory actually
  // held.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(Error::New(path + ": owned by another user; use a directory of your own"));
  }
  // Reading by others is allowed: 0755 passes, 0775 is refused naming the group, 0777 naming
  // others.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error::New(fmt::format("{}: {} may write to it (mode {:04o}); fix it with: chmod 700 {}", path,
                                       (st.st_mode & S_IWOTH) != 0 ? "others" : "the group", st.st_mode & 07777,
                                       ShellWord(path))));
  }
  // SQLite refuses a link in any element of a path it opens with
  // SQLITE_OPEN_NOFOLLOW, so it gets the resolved one; that must still be
  // the directory checked above.
  char* resolved = ::realpath(bare.c_str(), nullptr);
  if (resolved == nullptr) return Fail(ErrnoError("resolve " + path, errno));
  // Given a null buffer, realpath allocates its result, which has to be freed here.
  std::string real = resolved;
  std::free(resolved);
  struct stat again;
  if (::stat(real.c_str(), &again) != 0) return Fail(ErrnoError("stat " + real, errno));
  // Device and inode together identify the directory; the open descriptor keeps that inode from
  // being reused while they are compared.
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return Fail(Error::New(path + ": replaced while it was being opened"));
  }
  return std::unique_ptr<PrivateDir>(new PrivateDir(std::move(path), std::move(real), std::move(fd)));
}

std::string PrivateDir::File(std::string_view name) const { return Join(path_, name); }

std::string PrivateDir::RealPath(std::string_view name) const { return Join(real_, name); }

Result<Fd> PrivateDir::OpenFile(std::string_view name, Access access, IfMissing missing) const {
  // A string_view need not end in a zero byte, which the system calls require.
  const std::string n(name);
  int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (missing == IfMissing::kCreate) flags |= O_CREAT;
  // The mode counts only when the file is created, and the umask may narrow it further; the fchmod
  // below settles the final value.
  Fd fd(::openat(fd_.get(), n.c_str(), flags, 0600));
  if (!fd.valid()) {
    int saved = errno;
    // This is a success, so a caller using kSkip has to test valid() as well as the Result, as
    // LockHolder does.
    if (saved == ENOENT && missing == IfMissing::kSkip) return Fd();
    // The reason the system gives for a link or a socket (ELOOP, ENXIO)
    // says less than what is there.
    struct stat st;
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(Error::New(File(name) + ": is a symbolic link"));
      if (!S_ISREG(st.st_mode)) return Fail(Error::New(File(name) + ": not a regular file"));
    }
    return Fail(ErrnoError("open " + File(name), saved));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + File(name), errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(File(name) + ": not a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(Error::New(File(name) + ": owned by another user"));
  // All twelve mode bits are compared, so 0644, 04600 and even 0400 end up as 0600. This comes
  // after the type and owner checks, so a refused file keeps its mode.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return Fail(ErrnoError("chmod " + File(name), errno));
  }
  return fd;
}

Result<std::string> PrivateDir::PrepareDatabase(std::string_view name) const {
  // Read access is enough, as only the checks and the mode matter; the descriptor closes again at
  // the end of the if.
  if (auto fd = OpenFile(name, Access::kRead, IfMissing::kCreate); !fd) return Fail(fd.error());
  for (const char* side : kSideFiles) {
    if (auto fd = OpenFile(std::string(name) + side, Access::kRead, IfMissing::kSkip); !fd) return Fail(fd.error());
  }
  return RealPath(name);
}

Error PrivateDir::NarrowOpenDatabase(std::string_view name) const {
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    const std::string n = std::string(name) + side;
    struct stat st;
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // SQLite creates and deletes its side files as it works, so an absent one is normal.
      if (errno == ENOENT) continue;
      return ErrnoError("stat " + File(n), errno);
    }
    if (S_ISLNK(st.st_mode)) return Error::New(File(n) + ": is a symbolic link");
    if (!S_ISREG(st.st_mode)) return Error::New(File(n) + ": not a regular file");
    if (st.st_uid != ::geteuid()) return Error::New(File(n) + ": owned by another user");
    // By name in the directory held open: what was just seen is what is
    // changed, since nobody else can put a name here.
    if ((st.st_mode & 07777) != 0600 && ::fchmodat(fd_.get(), n.c_str(), 0600, 0) != 0) {
      return ErrnoError("chmod " + File(n), errno);
    }
  }
  return Error();
}

Result<Fd> PrivateDir::TryLock(std::string_view name) const {
  auto fd = OpenFile(name, Access::kReadWrite, IfMissing::kCreate);
  if (!fd) return fd;
  // flock ties the lock to this opening of the file, not to the process: a second TryLock in the
  // same process opens it anew and gets ErrLocked() too.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(Error::Wrap(File(name), ErrLocked()));
    return Fail(ErrnoError("lock " + File(name), errno));
  }
  // The id of an earlier holder, which has ended, is replaced.
  std::string pid = fmt::format("{}\n", static_cast<long>(::getpid()));
  // Written only once the lock is held, so a live holder's id is not overwritten. Truncating first
  // keeps a shorter id from leaving old digits behind: "42\n" over "123456\n" would give
  // "42\n456\n". On failure the descriptor closes, which gives the lock up.
  if (::ftruncate(fd->get(), 0) != 0 ||
      ::pwrite(fd->get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Fail(ErrnoError("write " + File(name), errno));
  }
  return fd;
}

// Takes no lock, and the id stays in the file after its holder ends, so the answer names a live
// holder only when TryLock has just reported ErrLocked().
long PrivateDir::LockHolder(std::string_view name) const {
  auto fd = OpenFile(name, Access::kRead, IfMissing::kSkip);
  if (!fd || !fd->valid()) return 0;
  char buf[32];
  // One byte is kept for the terminator strtol needs; 31 bytes hold the longest 64-bit id with its
  // newline.
  ssize_t n = ::pread(fd->get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  // "1234\n" gives 1234, while "12x", "-5" and text without digits give 0. strtol returns LONG_MAX
  // on overflow, so that value is refused too.
  if (end == buf || (*end != '\n' && *end != '\0') || pid <= 0 || pid == LONG_MAX) return 0;
  return pid;
}

Result<std::string> PreparePrivateDatabase(const std::string& path) {
  // "a/store.db" splits into "a" and "store.db", "/store.db" into "/" and "store.db", and a bare
  // "store.db" lies in ".".
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto opened = PrivateDir::Open(dir);
  if (!opened) return Fail(opened.error());
  return (*opened)->PrepareDatabase(name);
}

Error NarrowPrivateDatabase(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // This opens and closes only the directory, so SQLite's locks on the database files are
  // untouched.
  auto opened = PrivateDir::Open(dir);
  if (!opened) return opened.error();
  return (*opened)->NarrowOpenDatabase(name);
}

}  // namespace ferrylink::base
