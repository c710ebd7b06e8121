// The protected channel between the WhatsApp library and the service: a
// handshake that proves the service's static key (and, for a paired device,
// that both sides hold the device's secret without sending it), then frames
// encrypted and authenticated per direction. docs/wire.md ("The protected
// channel") describes the messages; in short:
//
//   client -> service  version, mode, e, then by mode:
//                        pinned:    Enc(device id) after es, Enc("") after the secret
//                        announced: the device id in the clear
//                        anonymous: nothing (a device that is not paired)
//   service -> client  accepted flag, e, [Enc(s) after ee, then es] (not pinned),
//                        Enc("") after ee (and the secret when accepted)
//
// X25519 for the key agreements, BLAKE2b (keyed, as an HKDF) for the hash
// and key derivation, ChaCha20-Poly1305 (IETF) for every encryption. Each
// direction has its own key and a frame counter as the nonce, so a frame
// that is changed, dropped, replayed or reordered fails authentication and
// ends the connection.
//
// Thread safety: Handshake / Accept run once, on one thread, before any
// frame. Afterwards one thread may read while another writes; two writers
// must be serialised by the caller. Shutdown may be called from any thread
// at any time (also during the handshake) to wake a blocked reader.
//
// Errors: handshake failures start with "handshake: "; a frame that fails
// authentication gives "frame failed authentication"; otherwise the errors
// of net::Conn (EndOfInput() at a clean close, "frame too large",
// "malformed frame" for plaintext that does not parse, "frame too large
// once parsed" for one that would parse into too much: parsed_size.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "whatsapp/net/socket.h"

namespace ferrylink::whatsapp::net {

// Size of an X25519 key, public or private.
inline constexpr std::size_t kKeySize = 32;

// A static X25519 key pair (raw bytes).
struct KeyPair {
  std::string private_key;  // secret: never logged, kept owner-only
  std::string public_key;

  static KeyPair Generate();
  // The pair of a stored private key; fails for a key of the wrong size.
  static base::Result<KeyPair> FromPrivate(std::string_view private_key);
};

// What a client brings to the handshake.
struct ClientKeys {
  std::string device_jid;   // empty: a device that is not paired
  std::string secret;       // the paired device's secret; never sent
  std::string service_key;  // the pinned public key of the service; empty: none pinned yet
};

// What the service brings.
struct ServiceKeys {
  KeyPair key;
  // The secret of a linked device, nullopt for a device the service does
  // not know. Called at most once per Accept, on the accepting thread.
  std::function<std::optional<std::string>(const std::string& device_jid)> secret_of;
};

class SecureConn {
 public:
  explicit SecureConn(std::unique_ptr<Conn> conn);
  SecureConn(const SecureConn&) = delete;
  SecureConn& operator=(const SecureConn&) = delete;

  // Client side. A paired device with a pinned key succeeds only against the
  // holder of that key; without a pinned key (a session paired before keys
  // were pinned) only against a service that proves it knows the device's
  // secret. A device that is not paired takes the key the service presents.
  base::Error Handshake(const ClientKeys& keys);
  // Service side.
  base::Error Accept(const ServiceKeys& keys);

  // Client, after the handshake: the key the service proved it holds.
  const std::string& service_key() const { return service_key_; }
  // Client, after the handshake: false when a service with the pinned key
  // did not take the device's secret (it will say why in a frame).
  bool secret_accepted() const { return secret_accepted_; }
  // Service, after the handshake: the device whose secret keys this
  // channel, "" for none. Every frame read proves that the client holds it.
  const std::string& device() const { return device_; }

  base::Error ReadFrame(google::protobuf::MessageLite& out);
  base::Error WriteFrame(const google::protobuf::MessageLite& msg);
  // Writes a frame already encoded by EncodeFrame (length, then message).
  base::Error WriteEncoded(std::string_view framed);

  base::Error SetReadTimeout(base::Duration timeout) { return conn_->SetReadTimeout(timeout); }
  void Shutdown() { conn_->Shutdown(); }
  void CloseWrite() { conn_->CloseWrite(); }
  // The connection underneath, for tests that play a hostile peer.
  Conn& raw() { return *conn_; }

 private:
  base::Error WriteBody(std::string_view body);

  std::unique_ptr<Conn> conn_;
  std::string send_key_;
  std::string recv_key_;
  std::uint64_t send_n_ = 0;
  std::uint64_t recv_n_ = 0;
  bool ready_ = false;
  std::string service_key_;
  bool secret_accepted_ = false;
  std::string device_;
};

}  // namespace ferrylink::whatsapp::net
