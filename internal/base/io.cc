#include "internal/base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrylink::base {

Error ErrnoError(std::string_view what, int errnum) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error::New(std::move(msg));
}

Result<std::size_t> FdWriter::Write(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> BufferWriter::Write(std::string_view data) {
  MutexLock lock(mu_);
  if (fail_) return Fail(fail_);
  buf_.append(data);
  return data.size();
}

std::string BufferWriter::str() const {
  MutexLock lock(mu_);
  return buf_;
}

void BufferWriter::FailWith(Error err) {
  MutexLock lock(mu_);
  fail_ = std::move(err);
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace ferrylink::base
