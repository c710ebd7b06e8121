#include "whatsapp/net/secure_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::whatsapp::net {
namespace {

// Every read has this safety net: a message that never comes fails the
// test instead of hanging it.
constexpr auto kSafetyNet = std::chrono::seconds(20);
constexpr char kJid[] = "15550000001:7@s.whatsapp.net";
constexpr char kSecret[] = "the device's secret";

// Both ends of a socket pair, with the safety net on reads.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto a = std::make_unique<Conn>(fds[0]);
  auto b = std::make_unique<Conn>(fds[1]);
  EXPECT_FALSE(a->SetReadTimeout(kSafetyNet));
  EXPECT_FALSE(b->SetReadTimeout(kSafetyNet));
  return {std::move(a), std::move(b)};
}

std::string Framed(std::string_view body) {
  std::string out(4, '\0');
  auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (24 - 8 * i));
  return out.append(body);
}

ServiceKeys Service(const KeyPair& key, std::optional<std::string> secret) {
  return ServiceKeys{.key = key,
                     .secret_of = [secret](const std::string& jid) { return jid == kJid ? secret : std::nullopt; }};
}

struct Outcome {
  base::Error client_err, service_err;
};

// Runs both sides of the handshake; a side that fails shuts its end, so
// that the other one sees the end of the stream instead of waiting.
Outcome Shake(SecureConn& client, SecureConn& service, const ClientKeys& ck, const ServiceKeys& sk) {
  auto accepted = std::async(std::launch::async, [&] {
    base::Error err = service.Accept(sk);
    if (err) service.Shutdown();
    return err;
  });
  Outcome o;
  o.client_err = client.Handshake(ck);
  if (o.client_err) client.Shutdown();
  o.service_err = accepted.get();
  return o;
}

waproto::ClientFrame Frame(const char* jid) {
  waproto::ClientFrame f;
  f.mutable_hello()->set_device_jid(jid);
  return f;
}

TEST(SecureChannelTest, HandshakeByModeAndSecret) {
  const KeyPair service_key = KeyPair::Generate();
  const KeyPair other_key = KeyPair::Generate();
  struct Case {
    const char* name;
    ClientKeys client;
    std::optional<std::string> known_secret;  // what the service holds for kJid
    const char* client_err;                   // "" for success
    bool accepted;                            // the client's view, on success
    const char* device;                       // the service's view, on success
  } cases[] = {
      {"not paired", {}, kSecret, "", false, ""},
      {"pinned key, right secret", {kJid, kSecret, service_key.public_key}, kSecret, "", true, kJid},
      {"no pinned key, right secret", {kJid, kSecret, ""}, kSecret, "", true, kJid},
      // A service with the pinned key may say the secret is wrong: only it
      // could have answered, so the client believes it (and is told why).
      {"pinned key, wrong secret", {kJid, "guess", service_key.public_key}, kSecret, "", false, ""},
      {"pinned key, unknown device", {kJid, kSecret, service_key.public_key}, std::nullopt, "", false, ""},
      // Without a pinned key only the secret proves the service.
      {"no pinned key, wrong secret", {kJid, "guess", ""}, kSecret, "handshake: answer failed authentication"},
      {"no pinned key, unknown device",
       {kJid, kSecret, ""},
       std::nullopt,
       "handshake: the service did not prove it knows the device's secret"},
      {"another key pinned", {kJid, kSecret, other_key.public_key}, kSecret, "handshake: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    SecureConn client(std::move(a)), service(std::move(b));
    Outcome o = Shake(client, service, c.client, Service(service_key, c.known_secret));
    EXPECT_EQ(o.client_err.message(), c.client_err);
    if (o.client_err) continue;
    ASSERT_FALSE(o.service_err) << o.service_err.message();
    EXPECT_EQ(client.service_key(), service_key.public_key);
    EXPECT_EQ(client.secret_accepted(), c.accepted);
    EXPECT_EQ(service.device(), c.device);
    // Frames go both ways, the pre-encoded kind too.
    for (const char* jid : {"a", "b"}) {
      ASSERT_FALSE(client.WriteFrame(Frame(jid)));
      waproto::ClientFrame got;
      ASSERT_FALSE(service.ReadFrame(got));
      EXPECT_EQ(got.hello().device_jid(), jid);
      waproto::ServerFrame sent;
      sent.set_seq(7);
      sent.mutable_connected()->set_push_name(jid);
      ASSERT_FALSE(service.WriteEncoded(*EncodeFrame(sent)));
      waproto::ServerFrame back;
      ASSERT_FALSE(client.ReadFrame(back));
      EXPECT_EQ(back.SerializeAsString(), sent.SerializeAsString());
    }
  }
  // The service that does not hold the pinned key says why.
  auto [a, b] = SocketPair();
  SecureConn client(std::move(a)), service(std::move(b));
  Outcome o = Shake(client, service, {kJid, kSecret, other_key.public_key}, Service(service_key, kSecret));
  EXPECT_EQ(o.service_err.message(), "handshake: the client pinned another service key");
}

// Between the two ends sits the test, which relays the handshake and then
// hands the service the client's sealed frames changed, repeated or out of
// order. Each such frame ends the reading with an authentication failure.
TEST(SecureChannelTest, ChangedReplayedOrReorderedFramesFailAuthentication) {
  const KeyPair service_key = KeyPair::Generate();
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string&, const std::string&)> stream;
    int good;  // frames the service reads before the failure
  } cases[] = {
      {"as sent",
       [](const std::string& s1, const std::string& s2) {
         return std::vector{s1, s2};
       },
       2},
      {"a bit of the message flipped",
       [&](const std::string& s1, const std::string& s2) {
         return std::vector{flip(s1, 0), s2};
       },
       0},
      {"a bit of the tag flipped",
       [&](const std::string& s1, const std::string& s2) {
         return std::vector{s1, flip(s2, s2.size() - 1)};
       },
       1},
      {"replayed",
       [](const std::string& s1, const std::string&) {
         return std::vector{s1, s1};
       },
       1},
      {"reordered",
       [](const std::string& s1, const std::string& s2) {
         return std::vector{s2, s1};
       },
       0},
      {"cut short", [](const std::string& s1, const std::string&) { return std::vector{s1.substr(0, 10)}; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client_end, client_relay] = SocketPair();
    auto [service_relay, service_end] = SocketPair();
    SecureConn client(std::move(client_end)), service(std::move(service_end));
    auto accepted = std::async(std::launch::async, [&] { return service.Accept(Service(service_key, kSecret)); });
    auto handshake = std::async(std::launch::async, [&] {
      return client.Handshake({kJid, kSecret, service_key.public_key});
    });
    std::string msg;
    ASSERT_FALSE(client_relay->ReadBody(msg, 4096));
    ASSERT_FALSE(service_relay->WriteAll(Framed(msg)));
    ASSERT_FALSE(service_relay->ReadBody(msg, 4096));
    ASSERT_FALSE(client_relay->WriteAll(Framed(msg)));
    ASSERT_FALSE(handshake.get());
    ASSERT_FALSE(accepted.get());

    ASSERT_FALSE(client.WriteFrame(Frame("first")));
    ASSERT_FALSE(client.WriteFrame(Frame("second")));
    std::string s1, s2;
    ASSERT_FALSE(client_relay->ReadBody(s1, 4096));
    ASSERT_FALSE(client_relay->ReadBody(s2, 4096));
    for (const std::string& sealed : c.stream(s1, s2)) ASSERT_FALSE(service_relay->WriteAll(Framed(sealed)));
    service_relay->CloseWrite();
    for (int i = 0; i < c.good; ++i) {
      waproto::ClientFrame f;
      ASSERT_FALSE(service.ReadFrame(f));
      EXPECT_EQ(f.hello().device_jid(), i == 0 ? "first" : "second");
    }
    waproto::ClientFrame f;
    base::Error err = service.ReadFrame(f);
    if (c.good == 2) {
      EXPECT_TRUE(base::Is(err, base::EndOfInput())) << err.message();
    } else {
      EXPECT_EQ(err.message(), "frame failed authentication");
    }
  }
}

}  // namespace
}  // namespace ferrylink::whatsapp::net
