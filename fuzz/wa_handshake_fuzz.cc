// Plays a hostile peer in the handshake of the protected channel, on either
// side. The first input byte chooses the side and, for a client, what it
// knows (not paired, paired with a pinned key, paired without one); the
// rest is the byte stream that side reads from its connection, over a real
// socket. What must hold for any input:
//   - the handshake ends, with success or a "handshake: " error, never
//     anything else;
//   - a paired client never completes a handshake with a peer that holds
//     neither the pinned key nor the device's secret, and a service never
//     keys a channel with a device's secret for a peer that did not prove
//     it: both would need a forged authentication tag.
// The frames after the handshake are the frame target's business
// (wa_frame_fuzz.cc).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "whatsapp/net/secure_channel.h"

namespace {

using namespace ferrylink;
using whatsapp::net::Conn;
using whatsapp::net::SecureConn;

// A socket pair's buffer holds this much without a reader, so the whole
// stream is written before the handshake starts, and the handshake's own
// messages fit beside it.
constexpr std::size_t kMaxInput = 32 << 10;
constexpr char kJid[] = "15550000001:7@s.whatsapp.net";
constexpr char kSecret[] = "the device's secret";

void Require(bool ok) {
  if (!ok) std::abort();
}

// A fresh socket pair with `bytes` written into it and its writing side
// closed for writing; the reading side is returned with the peer end kept
// open in `peer` (the handshake's own messages go there).
std::unique_ptr<Conn> StreamOf(std::string_view bytes, std::unique_ptr<Conn>& peer) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  peer = std::make_unique<Conn>(fds[1]);
  Require(!peer->WriteAll(bytes));
  peer->CloseWrite();
  return std::make_unique<Conn>(fds[0]);
}

const whatsapp::net::KeyPair& ServiceKey() {
  static const whatsapp::net::KeyPair key = whatsapp::net::KeyPair::Generate();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const std::uint8_t choice = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<Conn> peer;
  SecureConn conn(StreamOf(rest, peer));
  if (choice == 3) {
    whatsapp::net::ServiceKeys keys{.key = ServiceKey(), .secret_of = [](const std::string& jid) {
                                      return jid == kJid ? std::optional<std::string>(kSecret) : std::nullopt;
                                    }};
    base::Error err = conn.Accept(keys);
    Require(!err || err.message().starts_with("handshake: "));
    // The pinned mode proves the secret in the first message; nobody here
    // holds it. (In the announced mode the proof comes with the first frame.)
    // Its mode byte follows the message's length and the version.
    if (!err && rest.size() > 5 && rest[5] == 1) Require(conn.device().empty());
    return 0;
  }
  whatsapp::net::ClientKeys keys;
  if (choice != 0) keys = {.device_jid = kJid, .secret = kSecret};
  if (choice == 1) keys.service_key = ServiceKey().public_key;
  base::Error err = conn.Handshake(keys);
  Require(!err || err.message().starts_with("handshake: "));
  if (choice != 0) Require(static_cast<bool>(err));
  return 0;
}
