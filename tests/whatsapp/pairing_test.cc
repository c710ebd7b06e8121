// Pairing by QR code against a scripted service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "tests/whatsapp/memory_container.h"
#include "tests/whatsapp/peer.h"
#include "whatsapp/client.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink::whatsapp {
namespace {

using testing::Peer;

// A plain reference encoder, to check the code text independently.
std::string RefBase64(const std::string& in) {
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bits;
  for (unsigned char c : in) {
    // Bits are laid out highest first, then cut into groups of six. For "A", 01000001 is padded
    // with zeros to 010000 010000, which is index 16 twice, giving "QQ", and two "=" fill the last
    // group of four characters.
    for (int i = 7; i >= 0; --i) bits += ((c >> i) & 1) ? '1' : '0';
  }
  while (bits.size() % 6 != 0) bits += '0';
  std::string out;
  for (std::size_t i = 0; i < bits.size(); i += 6) out += abc[std::stoi(bits.substr(i, 6), nullptr, 2)];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Describes an item as "kind", "kind <error>" or "code <text> <validity>".
std::string Describe(const std::optional<QRItem>& item) {
  if (!item) return "closed";
  if (item->kind == kQRCode) return "code " + item->code + " " + base::FormatDuration(item->timeout);
  if (item->error) return item->kind + " " + item->error.message();
  return item->kind;
}

// Runs a real client against the scripted Peer, with its device in a private in-memory database. A
// test calls StartPairing, sends frames over conn_ as the service would, and checks what the
// channel gives, what is logged and what is stored.
class PairingTest : public ::testing::Test {
 protected:
  // A fatal failure inside the helper only returns from the helper; the macro makes it one of
  // SetUp as well, and gtest then skips the test body, which would otherwise use a null container.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::OpenMemoryContainer(db_, container_)); }

  // A fresh client on a fresh device, pairing under `ctx`.
  std::shared_ptr<QRChannel> StartPairing(const base::Context& ctx) {
    // The channel has to be asked for before Connect, since a connected client refuses it. Each
    // call replaces the fixture's device, client and connection, so tests that loop reset client_
    // at the end of a round.
    device_ = container_->NewDevice();
    client_ = NewClient(device_, log_, ClientOptions{.server = peer_.address()});
    auto ch = client_->GetQRChannel(ctx);
    EXPECT_TRUE(ch) << ch.error().message();
    EXPECT_FALSE(client_->Connect());
    waproto::Hello hello;
    conn_ = peer_.Accept(&hello);
    EXPECT_EQ(hello.device_jid(), "");
    EXPECT_EQ(hello.identity_public_key(), device_->Info().identity);
    return ch ? *ch : nullptr;
  }

  // The text of a code is the service's reference, a comma and the identity key in base64, so R1
  // gives "R1," and then the encoded key.
  std::string Code(const char* ref) { return std::string(ref) + "," + RefBase64(device_->Info().identity); }

  // Takes items until the channel closes, so the last entry is always "closed"; on a channel that
  // stays open it would not return.
  std::vector<std::string> Drain(QRChannel& ch) {
    std::vector<std::string> out;
    for (;;) {
      auto item = ch.Next();
      out.push_back(Describe(item));
      if (!item) return out;
    }
  }

  base::Context ctx_;
  std::unique_ptr<base::sqlite::DB> db_;
  std::unique_ptr<Container> container_;
  std::shared_ptr<Device> device_;
  Peer peer_;
  std::shared_ptr<testing::LogRecorder> log_ = std::make_shared<testing::LogRecorder>();
  std::unique_ptr<net::SecureConn> conn_;
  // Declared last, so it is destroyed first, while the connection, log, peer, device and database
  // of the fixture still exist.
  std::unique_ptr<Client> client_;
};

TEST_F(PairingTest, CodesRotateUntilTimeout) {
  auto ch = StartPairing(ctx_);
  // The first code is taken before the next one comes: a code not taken yet
  // would be replaced by the newer one.
  Peer::Send(*conn_, R"(pair_ref { ref: "R1" ttl_ms: 60000 })");
  EXPECT_EQ(Describe(ch->Next()), "code " + Code("R1") + " 1m0s");
  Peer::Send(*conn_, R"(pair_event { kind: "passkey-request" })");
  Peer::Send(*conn_, R"(pair_ref { ref: "R2" ttl_ms: 20000 })");
  Peer::Send(*conn_, R"(pair_event { kind: "passkey-confirmation" })");
  Peer::Send(*conn_, R"(pair_event { kind: "timeout" })");
  // R2 is not replaced, because no newer code follows it, and it keeps its place between the two
  // passkey items.
  EXPECT_EQ(Drain(*ch), (std::vector<std::string>{"passkey-request", "code " + Code("R2") + " 20s",
                                                  "passkey-confirmation", "timeout", "closed"}));
  // Both lines are waited for, so that a connection treated as lost shows up as the wrong text and
  // not as a long wait.
  EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection ended, not reconnecting");
  EXPECT_TRUE(Peer::WaitClosed(*conn_));
  EXPECT_FALSE(device_->ID());
}

// A service that sends codes faster than they are shown, or codes of any
// length, gets one code held at a time, of bounded length.
TEST_F(PairingTest, OnlyTheNewestCodeWaitsAndOverlongOnesAreSkipped) {
  const std::string longest(kMaxPairRefSize, 'y');
  const std::string overlong(kMaxPairRefSize + 1, 'x');
  std::vector<std::string> stream;
  // The doubled braces are fmt's escape for single ones; the frames carry S1 to S200, of which
  // only S200 may be left.
  for (int i = 1; i <= 200; ++i) stream.push_back(fmt::format(R"(pair_ref {{ ref: "S{}" ttl_ms: 20000 }})", i));
  auto ref = [](const std::string& r) { return R"(pair_ref { ref: ")" + r + R"(" ttl_ms: 20000 })"; };
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // before the final timeout
    // What the channel gives once pairing ended, before "timeout": kinds,
    // and "=<ref>" for the code of a reference.
    std::vector<std::string> items;
    bool skipped;  // a reference was skipped, with a log line
  } cases[] = {
      {"a stream of codes", stream, {"=S200"}, false},
      {"codes between passkey items",
       {ref("R1"), R"(pair_event { kind: "passkey-request" })", ref("R2"), ref("R3"),
        R"(pair_event { kind: "passkey-confirmation" })", ref("R4")},
       {"passkey-request", "passkey-confirmation", "=R4"},
       false},
      {"an over-long code after a good one", {ref("R1"), ref(overlong)}, {"=R1"}, true},
      {"the longest code taken", {ref(longest)}, {"=" + longest}, false},
  };
  // The channel is not read until the log says that the connection ended. Only then have all the
  // codes had the chance to replace each other, which makes the outcome independent of thread
  // timing. In the passkey row R1, R2 and R3 vanish, and R4 stands after both passkey items.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = StartPairing(ctx_);
    for (const auto& f : c.frames) Peer::Send(*conn_, f);
    Peer::Send(*conn_, R"(pair_event { kind: "timeout" })");
    // Everything was pushed once the connection ended.
    if (c.skipped) {
      EXPECT_EQ(log_->WaitFor({"skipping", "connection ended"}),
                fmt::format("skipping a pairing reference of {} bytes (the longest taken is {})", overlong.size(),
                            kMaxPairRefSize));
    }
    // "skipping" is listed again so that a second skipped reference, or one in a row that expects
    // none, fails the comparison.
    EXPECT_EQ(log_->WaitFor({"skipping", "connection lost", "connection ended"}), "connection ended, not reconnecting");
    std::vector<std::string> want;
    for (const auto& item : c.items) {
      // A leading "=" is dropped and the rest expanded with the key of this round's device, which
      // is known only after StartPairing.
      want.push_back(item.starts_with("=") ? "code " + Code(item.c_str() + 1) + " 20s" : item);
    }
    want.insert(want.end(), {"timeout", "closed"});
    EXPECT_EQ(Drain(*ch), want);
    EXPECT_TRUE(Peer::WaitClosed(*conn_));
    client_.reset();
  }
}

TEST_F(PairingTest, SuccessStoresTheDeviceFirst) {
  auto ch = StartPairing(ctx_);
  std::vector<std::string> events;
  client_->AddEventHandler([&](const Event& ev) { events.push_back(testing::Describe(ev)); });
  Peer::Send(*conn_, R"(pair_ref { ref: "R1" ttl_ms: 60000 })");
  Peer::Send(*conn_, R"(pair_event { kind: "success" device_jid: "15550000001:9@s.whatsapp.net" lid: "900001@lid"
                         device_secret: "xyz" push_name: "Ann" business_name: "Ann Co" })");
  // Both frames may have arrived by now; a success does not push out a waiting code, so the code
  // still comes first.
  EXPECT_EQ(Describe(ch->Next()), "code " + Code("R1") + " 1m0s");
  EXPECT_EQ(Describe(ch->Next()), "success");
  // By the time "success" is taken, the device is stored.
  auto stored = container_->GetFirstDevice(ctx_);
  ASSERT_TRUE(stored);
  DeviceInfo info = (*stored)->Info();
  EXPECT_EQ(info.id->String(), "15550000001:9@s.whatsapp.net");
  EXPECT_EQ(info.lid.String(), "900001@lid");
  EXPECT_EQ(info.secret, "xyz");
  EXPECT_EQ(info.push_name, "Ann");
  EXPECT_EQ(info.business_name, "Ann Co");
  EXPECT_EQ(info.identity, device_->Info().identity);
  EXPECT_EQ(info.service_key, peer_.public_key()) << "the key the service proved is pinned with the device";
  EXPECT_EQ(device_->ID(), info.id);
  EXPECT_EQ(Describe(ch->Next()), "closed");

  // The session goes on on the same connection.
  Peer::Send(*conn_, R"(connected { })");
  Peer::Send(*conn_, R"(seq: 1 event { history_sync { data { sync_type: RECENT chunk_order: 1 } } })");
  // The ack for seq 1 answers the second frame, so by now the client has also read the connected
  // frame before it, and the next check does not race with it.
  EXPECT_EQ(Peer::Read(*conn_).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_TRUE(client_->IsConnected());
  // The handler writes to the local vector events, which dies before the fixture's client, so it
  // has to be removed before the test returns.
  client_->RemoveEventHandlers();
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "history_sync sync_type: RECENT chunk_order: 1"}));
}

TEST_F(PairingTest, FailuresEndPairing) {
  struct Case {
    const char* frame;
    const char* item;
  } cases[] = {
      {R"(pair_event { kind: "error" error: "scan rejected by 15551234567" })", "error scan rejected by 15551234567"},
      {R"(pair_event { kind: "error" })", "error"},
      {R"(pair_event { kind: "err-unexpected-state" })", "err-unexpected-state"},
      {R"(pair_event { kind: "err-client-outdated" })", "err-client-outdated"},
      {R"(pair_event { kind: "err-scanned-without-multidevice" })", "err-scanned-without-multidevice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto ch = StartPairing(ctx_);
    Peer::Send(*conn_, c.frame);
    // No "timeout" or other closing item follows the failure: its item is the last before the
    // channel closes.
    EXPECT_EQ(Drain(*ch), (std::vector<std::string>{c.item, "closed"}));
    EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection ended, not reconnecting");
    EXPECT_TRUE(Peer::WaitClosed(*conn_));
    client_.reset();
  }
}

TEST_F(PairingTest, EndOfTokenClosesTheChannelAndDisconnects) {
  auto [token, cancel] = base::WithCancel(ctx_);
  auto ch = StartPairing(token);
  Peer::Send(*conn_, R"(pair_ref { ref: "R1" ttl_ms: 60000 })");
  EXPECT_EQ(Describe(ch->Next()), "code " + Code("R1") + " 1m0s");
  // Ending the token closes the channel with no item to say why, and drops the connection as well.
  cancel();
  EXPECT_EQ(Describe(ch->Next()), "closed");
  EXPECT_TRUE(Peer::WaitClosed(*conn_));
  EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection ended, not reconnecting");
  // Pairing can start again on the same client.
  auto again = client_->GetQRChannel(ctx_);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_FALSE(client_->Connect());
  auto conn = peer_.Accept();
  Peer::Send(*conn, R"(pair_ref { ref: "R9" ttl_ms: 60000 })");
  EXPECT_EQ(Describe((*again)->Next()), "code " + Code("R9") + " 1m0s");
  // Disconnect closes the channel without a final item.
  client_->Disconnect();
  EXPECT_EQ(Describe((*again)->Next()), "closed");
}

TEST_F(PairingTest, ChannelOnlyForUnpairedDisconnectedClients) {
  auto ch = StartPairing(ctx_);
  // Connected for pairing: the first code shows the connection is registered.
  Peer::Send(*conn_, R"(pair_ref { ref: "R1" ttl_ms: 60000 })");
  EXPECT_EQ(Describe(ch->Next()), "code " + Code("R1") + " 1m0s");
  EXPECT_TRUE(client_->IsConnected());
  auto second = client_->GetQRChannel(ctx_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyConnected()));
  client_.reset();

  auto paired = container_->NewDevice();
  // Storing an id is what makes the device count as paired; this client never connects, so the
  // refusal comes from the device alone.
  ASSERT_FALSE(paired->Save(ctx_, DeviceInfo{.id = JID{"1", 1, "s.whatsapp.net"}}));
  auto client = NewClient(paired, nullptr, ClientOptions{.server = peer_.address()});
  auto refused = client->GetQRChannel(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "already logged in");
}

}  // namespace
}  // namespace ferrylink::whatsapp
