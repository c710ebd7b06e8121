// A minimal client of the wire for testing wa-sim itself: frames over
// net::Dial and the protected channel, with a generous read timeout as a safety net (a missing frame
// fails the test instead of hanging it).
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "whatsapp/net/secure_channel.h"
#include "whatsapp/net/socket.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim::testing {

inline constexpr int kReadTimeoutSeconds = 60;

struct Credentials {
  std::string jid;
  std::string secret;
  std::string service_key;  // the key the service proved at pairing; empty: none pinned
};

// What a connection opens with: the Hello and the keys its handshake uses.
struct Opening {
  Opening(waproto::Hello h) : hello(std::move(h)) {}  // NOLINT: a Hello alone opens as an unpaired device
  waproto::Hello hello;
  whatsapp::net::ClientKeys keys;
};

inline waproto::Hello UnpairedHello(bool full_sync = false) {
  waproto::Hello h;
  h.set_os_name("Tallowmere");
  h.set_os_version_primary(0);
  h.set_os_version_secondary(1);
  h.set_os_version_tertiary(0);
  h.set_require_full_sync(full_sync);
  return h;
}

inline Opening PairedHello(const Credentials& c) {
  Opening o(UnpairedHello());
  o.hello.set_device_jid(c.jid);
  o.keys = {.device_jid = c.jid, .secret = c.secret, .service_key = c.service_key};
  return o;
}

class WireClient {
 public:
  // Connects, runs the handshake and sends the Hello; nullptr (with a test
  // failure) on error.
  static std::unique_ptr<WireClient> Connect(const whatsapp::net::Address& addr, const Opening& opening) {
    auto conn = whatsapp::net::Dial(addr);
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().message();
      return nullptr;
    }
    if (auto err = (*conn)->SetReadTimeout(std::chrono::seconds(kReadTimeoutSeconds))) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    auto c = std::unique_ptr<WireClient>(new WireClient(std::make_unique<whatsapp::net::SecureConn>(std::move(*conn))));
    if (auto err = c->conn_->Handshake(opening.keys)) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    waproto::ClientFrame f;
    *f.mutable_hello() = opening.hello;
    if (auto err = c->conn_->WriteFrame(f)) {
      ADD_FAILURE() << "hello: " << err.message();
      return nullptr;
    }
    return c;
  }

  // The next frame, or an error (EndOfInput at a clean close).
  base::Error Read(waproto::ServerFrame& out) { return conn_->ReadFrame(out); }

  // The next frame; a read error fails the test and gives an empty frame.
  waproto::ServerFrame Next() {
    waproto::ServerFrame f;
    if (auto err = Read(f)) ADD_FAILURE() << "read: " << err.message();
    return f;
  }

  // True when the service closed the connection (after any frames read).
  bool ClosedByService() {
    waproto::ServerFrame f;
    base::Error err = Read(f);
    if (!err) ADD_FAILURE() << "unexpected frame: " << f.ShortDebugString();
    return base::Is(err, base::EndOfInput()) || err.message().find("reset") != std::string::npos;
  }

  void Ack(std::uint64_t seq) {
    waproto::ClientFrame f;
    f.mutable_ack()->set_seq(seq);
    ASSERT_FALSE(conn_->WriteFrame(f));
  }

  // Sends a request and returns its response; events read meanwhile fail the test.
  waproto::ServerFrame Request(waproto::ClientFrame f) {
    f.set_request_id(++last_request_);
    if (auto err = conn_->WriteFrame(f)) ADD_FAILURE() << "request: " << err.message();
    waproto::ServerFrame r = Next();
    EXPECT_EQ(r.request_id(), last_request_) << r.ShortDebugString();
    return r;
  }

  void Close() { conn_.reset(); }

  // The key the service proved in the handshake.
  const std::string& service_key() const { return conn_->service_key(); }

 private:
  explicit WireClient(std::unique_ptr<whatsapp::net::SecureConn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<whatsapp::net::SecureConn> conn_;
  std::uint64_t last_request_ = 0;
};

// Compares a message with its expected text form as a whole.
template <class M>
::testing::AssertionResult EqualsText(const M& actual, const std::string& expected_text) {
  M expected;
  if (!google::protobuf::TextFormat::ParseFromString(expected_text, &expected)) {
    return ::testing::AssertionFailure() << "bad expected text: " << expected_text;
  }
  if (google::protobuf::util::MessageDifferencer::Equals(actual, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  actual:   " << actual.ShortDebugString()
                                       << "\n  expected: " << expected.ShortDebugString();
}

}  // namespace ferrylink::sim::testing
