/*
 * Opens TCP connections restricted to loopback addresses and carries protobuf messages over them,
 * each behind a four-byte big-endian length. Dial and Listener::Listen share one path that checks
 * the address and creates the socket, then hand the descriptor to a Conn or Listener, which closes
 * it on destruction. Reading builds up from Read through ReadFull and ReadBody to ReadFrame, and
 * the end-of-input error is kept for a close between frames, so callers can tell a finished peer
 * from a broken stream. Shutting down wakes blocked threads while the descriptor stays reserved.
 */
#include "whatsapp/net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "whatsapp/net/parsed_size.h"

namespace ferrylink::whatsapp::net {

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// Resolves a loopback address into a sockaddr (numeric only; "localhost" is 127.0.0.1).
bool ToSockaddr(const Address& addr, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  std::string host = addr.host == "localhost" ? "127.0.0.1" : addr.host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(addr.port);
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(addr.port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

std::string Address::String() const {
  // An IPv6 host has colons of its own, so brackets set the port apart, in the form
  // ParseLoopbackAddress reads back.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<Address> ParseLoopbackAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error::New("address " + base::Quote(text) + ": " + std::string(why)));
  };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // In "[::1]:8080" the bracket closes at index 4, so the host is the three characters from
    // index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("want [host]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("want host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The parse must use up the whole text, so "80x" is refused, and so is 65536. Port 0 is
  // accepted; Listen uses it to let the system choose.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  if (!IsLoopbackHost(host)) return bad("not a loopback address");
  return Address{std::string(host), static_cast<std::uint16_t>(value)};
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::size_t> Conn::Read(std::span<char> buf) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
    // Zero means that the peer has closed its sending side. An expired read timeout is not retried
    // and comes back as an errno error.
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
  }
}

base::Error Conn::ReadFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = Read({buf + got, n - got});
    if (!r) return r.error();
    if (*r == 0) {
      // Of four wanted bytes, a close after none is a clean end and a close after two is an error.
      // ReadBody relies on this distinction.
      if (got == 0) return base::EndOfInput();
      return base::Error::New("read: unexpected end of stream");
    }
    got += *r;
  }
  return base::Error();
}

base::Error Conn::SetReadTimeout(base::Duration timeout) {
  // Negative durations become zero, which for SO_RCVTIMEO means waiting without a limit. 1,500,000
  // microseconds split into 1 second and 500,000 microseconds.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(timeout, base::Duration(0))).count();
  timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000), .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return base::ErrnoError("set read timeout", errno);
  }
  return base::Error();
}

base::Error Conn::WriteAll(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Error();
}

base::Error Conn::ReadBody(std::string& out, std::uint32_t max) {
  unsigned char hdr[4];
  if (auto err = ReadFull(reinterpret_cast<char*>(hdr), 4)) return err;
  std::uint32_t len = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) | (std::uint32_t{hdr[2]} << 8) |
                      std::uint32_t{hdr[3]};
  // The length comes from the peer, so it is checked before any of the body is read.
  if (len > max) return base::Error::New("frame too large: " + std::to_string(len) + " bytes");
  // The buffer grows with what arrives, so a length that promises more than
  // the peer sends costs no more memory than was sent.
  constexpr std::size_t kStep = 64 << 10;
  out.clear();
  // A body of 150,000 bytes grows to 65,536, then 131,072, then 150,000. A length of zero skips
  // the loop and gives an empty body.
  while (out.size() < len) {
    std::size_t got = out.size();
    out.resize(std::min<std::size_t>(len, got + kStep));
    if (auto err = ReadFull(out.data() + got, out.size() - got)) {
      // A close exactly at a step boundary looks clean to ReadFull, but the frame is incomplete
      // here. Passing it on unchanged would make a cut-off frame look like an orderly close.
      if (base::Is(err, base::EndOfInput())) return base::Error::New("read: unexpected end of stream");
      return err;
    }
  }
  return base::Error();
}

base::Error Conn::ReadFrame(google::protobuf::MessageLite& out) {
  std::string body;
  if (auto err = ReadBody(body, kMaxFrameSize)) return err;
  // Must come before the parse, because it is the parse that would allocate the memory being
  // limited.
  if (auto err = CheckParsedSize(body, out)) return err;
  if (!out.ParseFromString(body)) return base::Error::New("malformed frame");
  return base::Error();
}

base::Result<std::string> EncodeFrame(const google::protobuf::MessageLite& msg) {
  std::string buf(4, '\0');
  if (!msg.AppendToString(&buf)) return base::Fail(base::Error::New("serialise frame"));
  std::size_t len = buf.size() - 4;
  if (len > kMaxFrameSize) return base::Fail(base::Error::New("frame too large: " + std::to_string(len) + " bytes"));
  // The four bytes reserved at the start are filled in once the size is known. Each cast keeps the
  // low eight bits, so 300 becomes 0 0 1 44.
  buf[0] = static_cast<char>(len >> 24);
  buf[1] = static_cast<char>(len >> 16);
  buf[2] = static_cast<char>(len >> 8);
  buf[3] = static_cast<char>(len);
  return buf;
}

base::Error Conn::WriteFrame(const google::protobuf::MessageLite& msg) {
  auto buf = EncodeFrame(msg);
  if (!buf) return buf.error();
  return WriteAll(*buf);
}

// Wakes a thread blocked in recv without giving up the descriptor number, which stays reserved
// until the destructor.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// The peer reads to the end of the stream, while this side can still receive its answers.
void Conn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

namespace {

// A new stream socket for the loopback address `addr`, with its socket
// address. `op` ("dial", "listen") starts the error texts.
struct LoopbackSocket {
  // The struct has no destructor, so whoever gets it must close the descriptor or pass it to an
  // owner.
  int fd = -1;
  sockaddr_storage ss;
  socklen_t len = 0;
};

base::Result<LoopbackSocket> OpenLoopbackSocket(const Address& addr, std::string_view op) {
  LoopbackSocket s;
  if (!IsLoopbackHost(addr.host) || !ToSockaddr(addr, s.ss, s.len)) {
    return base::Fail(base::Error::New(fmt::format("{} {}: not a loopback address", op, addr.String())));
  }
  s.fd = ::socket(s.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  return s;
}

// Closes `fd` and reports the errno of the call that failed on it.
base::Error CloseAfterFailure(int fd, std::string_view op, const Address& addr) {
  // Saved first, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  return base::ErrnoError(fmt::format("{} {}", op, addr.String()), e);
}

// Frames are small and answered at once; Nagle's delay would only add
// latency.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(const Address& addr) {
  auto s = OpenLoopbackSocket(addr, "dial");
  if (!s) return base::Fail(s.error());
  int r;
  do {
    r = ::connect(s->fd, reinterpret_cast<sockaddr*>(&s->ss), s->len);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::Fail(CloseAfterFailure(s->fd, "dial", addr));
  SetNoDelay(s->fd);
  return std::make_unique<Conn>(s->fd);
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const Address& addr) {
  auto s = OpenLoopbackSocket(addr, "listen");
  if (!s) return base::Fail(s.error());
  const int fd = s->fd;
  // Lets a restarted listener bind its port again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // listen is not called when bind fails, so errno still belongs to the call that failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s->ss), s->len) < 0 || ::listen(fd, 64) < 0) {
    return base::Fail(CloseAfterFailure(fd, "listen", addr));
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // The host text stays as the caller wrote it; the port is read back from the socket, so a
  // request for port 0 reports the one the system picked.
  Address actual = addr;
  if (bound.ss_family == AF_INET) {
    actual.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  } else {
    actual.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  return std::unique_ptr<Listener>(new Listener(fd, std::move(actual)));
}

Listener::~Listener() { ::close(fd_); }

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      SetNoDelay(c);
      return std::make_unique<Conn>(c);
    }
    // ECONNABORTED means that a client left before it was accepted, which says nothing about the
    // listener, so the loop waits for the next one. Other errors end it, including the one accept
    // gives after Close.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return base::Fail(base::ErrnoError("accept", errno));
  }
}

void Listener::Close() {
  // Only shut down: another thread may be about to call accept on fd_, and a
  // closed number could by then belong to another file. The destructor
  // closes it, when no Accept can be running.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace ferrylink::whatsapp::net
