// Plays a hostile service: the input is the byte stream a client reads from
// its connection, read frame by frame with net::Conn::ReadFrame, over a real
// socket: the framing the protected channel reads its sealed frames with
// (Conn::ReadBody) and the parsing of what it opens. A hostile listener
// cannot seal a frame the client opens; its handshake is the handshake
// target's business (wa_handshake_fuzz.cc). What must hold for any input:
//   - reading ends with the end of input or one of the errors the client
//     logs before closing the connection (a short read, a length above the
//     limit, bytes that do not parse), never anything else;
//   - an accepted frame encodes again within the limit, and the encoding
//     reads back as an equal frame.
// The events inside accepted frames are the event target's business
// (wa_event_fuzz.cc).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "whatsapp/net/socket.h"
#include "whatsapp/proto/wire.pb.h"

namespace {

using namespace ferrylink;
using whatsapp::net::Conn;

// A socket pair's buffer holds this much without a reader, so the whole
// stream is written before reading starts.
constexpr std::size_t kMaxInput = 64 << 10;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool ExpectedError(const base::Error& err) {
  if (base::Is(err, base::EndOfInput())) return true;
  const std::string& m = err.message();
  return m == "read: unexpected end of stream" || m == "malformed frame" || m.starts_with("frame too large: ");
}

// Writes `bytes` into a fresh socket pair and closes the writing side; the
// reading side is returned.
Conn StreamOf(std::string_view bytes) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  Conn writer(fds[1]);
  Require(!writer.WriteAll(bytes));
  return Conn(fds[0]);
}

void CheckRoundTrip(const waproto::ServerFrame& frame) {
  auto encoded = whatsapp::net::EncodeFrame(frame);
  Require(encoded.has_value());
  Conn again = StreamOf(*encoded);
  waproto::ServerFrame back;
  Require(!again.ReadFrame(back));
  Require(back.SerializeAsString() == frame.SerializeAsString());
}

}  // namespace

// protobuf reports some refused inputs (strings that are not UTF-8) on
// standard error by itself; the target looks at results, not at that.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  Conn conn = StreamOf(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    waproto::ServerFrame frame;
    base::Error err = conn.ReadFrame(frame);
    if (err) {
      Require(ExpectedError(err));
      break;
    }
    CheckRoundTrip(frame);
  }
  return 0;
}
