// TCP on loopback for the WhatsApp library and the simulated service: a
// connected stream, a listener, and length-prefixed protobuf frames.
//
// Thread safety: one thread may read a Conn while another writes it; two
// concurrent writers must be serialised by the caller (frames must not
// interleave). Shutdown() may be called from any thread to wake a blocked
// reader. Listener::Accept is for one thread; Close may come from another,
// but the Listener must outlive every Accept call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace ferrylink::whatsapp::net {

// Frames longer than this are refused by both sides.
inline constexpr std::uint32_t kMaxFrameSize = 16u << 20;

// A host and port. Only loopback hosts are accepted: "127.0.0.1" (or any
// 127.x.y.z), "::1", "localhost".
struct Address {
  std::string host;
  std::uint16_t port = 0;
  std::string String() const;  // "127.0.0.1:5000", "[::1]:5000"
};

// Parses "host:port" or "[v6]:port"; refuses hosts that are not loopback.
base::Result<Address> ParseLoopbackAddress(std::string_view text);

// The bytes of one frame: the message's length as 4 bytes, most significant
// first, then the message. Errors: "serialise frame", or a "frame too large"
// error for a message above kMaxFrameSize.
base::Result<std::string> EncodeFrame(const google::protobuf::MessageLite& msg);

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what has arrived, up to buf.size() bytes; 0 only when the peer
  // closed its side. Retries on EINTR.
  base::Result<std::size_t> Read(std::span<char> buf);
  // Reads exactly n bytes. EndOfInput() when the peer closed cleanly before
  // the first byte.
  base::Error ReadFull(char* buf, std::size_t n);
  base::Error WriteAll(std::string_view data);

  // Reads the bytes of one frame (after its 4-byte length) into `out`.
  // Errors: EndOfInput() at a clean close before the length, a "frame too
  // large" error for a length above `max`, or the socket error.
  base::Error ReadBody(std::string& out, std::uint32_t max);
  // Reads one frame into `out`. Errors: EndOfInput() at a clean close, a
  // "frame too large" error for a length above kMaxFrameSize, "frame too
  // large once parsed" for one that would take more than kMaxParsedSize
  // (parsed_size.h) in memory, "malformed frame" when the bytes do not
  // parse, or the socket error.
  base::Error ReadFrame(google::protobuf::MessageLite& out);
  // Writes one frame in a single write.
  base::Error WriteFrame(const google::protobuf::MessageLite& msg);

  // Makes a read that waits longer than `timeout` fail (EAGAIN) instead of
  // blocking on; zero waits for ever. Whole microseconds count.
  base::Error SetReadTimeout(base::Duration timeout);
  // Ends both directions; a blocked ReadFull returns.
  void Shutdown();
  // Ends our direction only: the peer reads to the end of what was written,
  // then sees the end of the stream; reading goes on.
  void CloseWrite();
  int fd() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::unique_ptr<Conn>> Dial(const Address& addr);

class Listener {
 public:
  // Listens on a loopback address; port 0 picks a free port.
  static base::Result<std::unique_ptr<Listener>> Listen(const Address& addr);
  ~Listener();

  // The address actually bound (with the chosen port).
  const Address& address() const { return addr_; }

  // Waits for the next connection; fails after Close().
  base::Result<std::unique_ptr<Conn>> Accept();
  // Stops listening and wakes a blocked Accept; the descriptor is released
  // by the destructor.
  void Close();

 private:
  Listener(int fd, Address addr) : fd_(fd), addr_(std::move(addr)) {}
  const int fd_;
  Address addr_;
};

}  // namespace ferrylink::whatsapp::net
