// Byte streams as the program passes them around: the three standard
// streams, files, pipes and in-memory buffers behind two small interfaces,
// so that commands and loops can be driven from tests.
//
// Thread safety: a Writer must accept Write from several threads at once only
// where its own comment says so (FdWriter does: each Write is one write(2)
// loop and lines from different threads are not torn when they fit the pipe
// buffer; BufferWriter is locked). Readers are used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace ferrylink::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; returns the number of bytes taken from `data` or
  // the error that stopped the write.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; returns how many were read, 0 only at the
  // end of input, or the read failure.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Writes to a file descriptor that it does not own. Retries on EINTR and
// partial writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads from a file descriptor that it does not own. Retries on EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// Collects everything written, for tests and in-memory output. Thread-safe.
class BufferWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override;
  std::string str() const;
  // Fails every later write with `err` (empty to stop failing).
  void FailWith(Error err);

 private:
  mutable Mutex mu_;
  std::string buf_ FL_GUARDED_BY(mu_);
  Error fail_ FL_GUARDED_BY(mu_);
};

// Reads from a fixed string; then reports the end of input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The error for a failed system call: "<what>: <strerror(errnum)>".
Error ErrnoError(std::string_view what, int errnum);

}  // namespace ferrylink::base
