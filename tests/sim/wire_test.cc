// wa-sim through the wire: a real wa-sim process, driven by its control
// interface, talked to by a raw test client.
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/sim_fixture.h"
#include "tests/sim/wire_client.h"

namespace ferrylink::sim::testing {
namespace {

using Json = nlohmann::ordered_json;
using SyncType = waproto::HistorySync;

// What Pair leaves behind: the open connection, the credentials for connecting again, the history
// chunks in order of arrival and the seq acknowledged last. client is null when connecting failed,
// so callers check it first.
struct Paired {
  std::unique_ptr<WireClient> client;
  Credentials creds;
  std::vector<waproto::HistorySync> history;
  std::uint64_t last_seq = 0;
};

// Pairs a new device by scanning the first code, reads its whole history and
// acknowledges it.
Paired Pair(SimProcess& sim, bool full_sync = false) {
  Paired p;
  p.client = WireClient::Connect(sim.wire(), UnpairedHello(full_sync));
  if (!p.client) return p;
  auto ref = p.client->Next();
  EXPECT_TRUE(ref.has_pair_ref()) << ref.ShortDebugString();
  // The scan goes through the control interface while the client stays on the wire, as a phone
  // would act apart from the device. Passing the ref picks this very pairing.
  Must(sim, {{"cmd", "scan"}, {"ref", ref.pair_ref().ref()}});
  auto ok = p.client->Next();
  EXPECT_EQ(ok.pair_event().kind(), "success") << ok.ShortDebugString();
  // The service key comes from the handshake and not from the pair event. Kept here, it is what
  // later connections expect the service to prove.
  p.creds = {ok.pair_event().device_jid(), ok.pair_event().device_secret(), p.client->service_key()};
  EXPECT_TRUE(p.client->Next().has_connected());
  for (;;) {
    auto f = p.client->Next();
    // App state marked full_sync comes before the history. It is not collected, but its seq counts
    // towards the acknowledgement.
    if (f.event().app_state().full_sync()) {
      p.last_seq = f.seq();
      continue;
    }
    // Stops at an unexpected frame, also at the empty one Next gives after a read error; otherwise
    // the loop would go on reading a dead connection.
    if (!f.event().has_history_sync()) {
      ADD_FAILURE() << "not history: " << f.ShortDebugString();
      break;
    }
    p.last_seq = f.seq();
    const auto& h = f.event().history_sync().data();
    p.history.push_back(h);
    // How the history ends depends on what was asked for. With full sync the last type is FULL,
    // which may be cut into many chunks, so its progress must have reached 100. Without it
    // PUSH_NAME comes last.
    bool last =
        full_sync ? h.sync_type() == SyncType::FULL && h.progress() == 100 : h.sync_type() == SyncType::PUSH_NAME;
    if (last) break;
  }
  // One Ack for the highest seq covers the frames before it too.
  p.client->Ack(p.last_seq);
  // An Ack gets no reply on the wire, so the control interface is asked when the service has taken
  // it in. Later commands then start from an empty queue.
  Must(sim, {{"cmd", "wait"}, {"for", "acked"}});
  return p;
}

// Gives each test a wa-sim process of its own, so that devices, queues and switches such as
// "refuse" do not carry over. sim_ is declared after dir_ and so destroyed first, while the
// directory with its scenario and state files still exists.
class WireTest : public ::testing::Test {
 protected:
  void StartWith(std::vector<std::string> args) {
    // The common arguments go in front, and those of the test follow.
    args.insert(args.begin(), {"--scenario", dir_.Write("scenario.json", kScenario), "--log-level", "warn"});
    sim_ = StartSim(std::move(args));
    ASSERT_TRUE(sim_);
  }
  TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(WireTest, CodesRotateWithTheirValiditiesThenPairingTimesOut) {
  // Short validities keep the test quick: 300 + 100 + 100 = 500 ms until pairing gives up.
  StartWith({"--qr-first", "300ms", "--qr-next", "100ms", "--qr-count", "3"});
  auto c = WireClient::Connect(sim_->wire(), UnpairedHello());
  ASSERT_TRUE(c);
  std::set<std::string> refs;
  // The first code has a validity of its own, and the later ones share the second.
  for (int ttl : {300, 100, 100}) {
    auto f = c->Next();
    ASSERT_TRUE(f.has_pair_ref()) << f.ShortDebugString();
    EXPECT_EQ(f.pair_ref().ttl_ms(), ttl);
    refs.insert(f.pair_ref().ref());
  }
  // A set of three means that no code was shown twice.
  EXPECT_EQ(refs.size(), 3u);
  // After the third code runs out there is no fourth: the client is told of the timeout and then
  // the connection closes.
  EXPECT_TRUE(EqualsText(c->Next(), R"pb(pair_event { kind: "timeout" })pb"));
  EXPECT_TRUE(c->ClosedByService());
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}}), Json::parse(R"({"devices":[]})"));
}

TEST_F(WireTest, ScanLinksTheDeviceAndItsHistoryFollows) {
  StartWith({});
  // Full sync makes the history end with a FULL chunk, which the reading loop below waits for.
  auto c = WireClient::Connect(sim_->wire(), UnpairedHello(/*full_sync=*/true));
  ASSERT_TRUE(c);
  auto ref = c->Next();
  ASSERT_TRUE(ref.has_pair_ref());
  // Without options the first code is valid for a minute.
  EXPECT_EQ(ref.pair_ref().ttl_ms(), 60000);
  auto codes = Must(*sim_, {{"cmd", "qr"}});
  ASSERT_EQ(codes["codes"].size(), 1u);
  // The control interface and the wire must show the same code.
  EXPECT_EQ(codes["codes"][0]["ref"], ref.pair_ref().ref());
  EXPECT_EQ(codes["codes"][0]["number"], 1);
  // A code that no pairing shows is refused, and the pairing in progress stays open for the scan
  // that follows.
  EXPECT_EQ(sim_->Call({{"cmd", "scan"}, {"ref", "stale"}}).error().message(), "no pairing shows this code");
  // Without a ref the scan takes the pairing in progress. The new device's id is the account's
  // with ":1" added.
  EXPECT_EQ(Must(*sim_, {{"cmd", "scan"}}), Json::parse(R"({"device":"15550100000:1@s.whatsapp.net"})"));

  auto ok = c->Next();
  EXPECT_EQ(ok.pair_event().kind(), "success");
  EXPECT_EQ(ok.pair_event().device_jid(), "15550100000:1@s.whatsapp.net");
  EXPECT_EQ(ok.pair_event().lid(), "100000000000001:1@lid");
  EXPECT_EQ(ok.pair_event().device_secret().size(), 32u);
  EXPECT_EQ(ok.pair_event().push_name(), "Sam");
  // The connection that paired goes on as the device's connection, with no second Hello.
  EXPECT_TRUE(EqualsText(c->Next(), R"pb(connected { push_name: "Sam" })pb"));

  // The account's app state comes first, so that names are known before the history.
  std::uint64_t seq = 0;
  // Whole frames, seq included, in the order they must arrive. A mute without end is -1 here,
  // while the bootstrap below gives it as 18446744073709551615, the same 64 bits read as unsigned.
  for (const char* expected : {
           R"pb(seq: 1
                event {
                  app_state {
                    index: "contact"
                    index: "15550100001@s.whatsapp.net"
                    full_sync: true
                    value { contact_action { full_name: "Ana Costa" first_name: "Ana" lid_jid: "200000000000001@lid" } }
                  }
                })pb",
           R"pb(seq: 2
                event {
                  app_state {
                    index: "archive"
                    index: "120363000000000001@g.us"
                    full_sync: true
                    value { archive_chat_action { archived: true } }
                  }
                })pb",
           R"pb(seq: 3
                event {
                  app_state {
                    index: "mute"
                    index: "200000000000003@lid"
                    full_sync: true
                    value { mute_action { muted: true mute_end_timestamp: -1 } }
                  }
                })pb",
       }) {
    auto f = c->Next();
    // The timestamp comes from the clock, so it is only checked to be a recent time in
    // milliseconds and then cleared; the rest of the frame can then be compared as a whole.
    EXPECT_GT(f.event().app_state().value().timestamp(), 1'700'000'000'000);
    f.mutable_event()->mutable_app_state()->mutable_value()->clear_timestamp();
    EXPECT_TRUE(EqualsText(f, expected));
    ++seq;
  }
  std::vector<std::string> order;
  std::vector<waproto::HistorySync> chunks;
  // Stops at the first FULL chunk, which is enough because the scenario fits into one chunk of
  // each type.
  while (chunks.empty() || chunks.back().sync_type() != SyncType::FULL) {
    auto f = c->Next();
    ASSERT_TRUE(f.event().has_history_sync()) << f.ShortDebugString();
    // Numbering goes on from the three app state frames, so the four chunks take 4 to 7.
    EXPECT_EQ(f.seq(), ++seq);
    const auto& h = f.event().history_sync().data();
    order.push_back(
        fmt::format("{} {} {}", SyncType::HistorySyncType_Name(h.sync_type()), h.chunk_order(), h.progress()));
    chunks.push_back(h);
  }
  // Each type numbers its chunks from 1 and ends at 100, and even this small account gets a chunk
  // of each.
  EXPECT_EQ(order,
            (std::vector<std::string>{"INITIAL_BOOTSTRAP 1 100", "RECENT 1 100", "PUSH_NAME 1 100", "FULL 1 100"}));
  // The bootstrap: every chat, newest first, with its settings, and the id mappings.
  EXPECT_TRUE(EqualsText(chunks[0], R"pb(
    sync_type: INITIAL_BOOTSTRAP
    chunk_order: 1
    progress: 100
    phone_number_to_lid_mappings { pn_jid: "15550100001@s.whatsapp.net" lid_jid: "200000000000001@lid" }
    conversations {
      id: "200000000000003@lid"
      mute_end_time: 18446744073709551615
      unread_count: 1
      conversation_timestamp: 1714561200
      messages {
        msg_order_id: 1
        message {
          key { remote_jid: "200000000000003@lid" id: "L1" }
          message { conversation: "from a hidden id" }
          message_timestamp: 1714561200
        }
      }
    }
    conversations {
      id: "120363000000000001@g.us"
      name: "Climbing crew"
      archived: true
      conversation_timestamp: 1714557600
      messages {
        msg_order_id: 1
        message {
          key { remote_jid: "120363000000000001@g.us" id: "G1" participant: "15550100002@s.whatsapp.net" }
          message { image_message { caption: "summit" } }
          message_timestamp: 1714557600
          reactions {
            key { remote_jid: "120363000000000001@g.us" id: "R1" participant: "15550100001@s.whatsapp.net" }
            text: "+1"
            sender_timestamp_ms: 1714557700000
          }
        }
      }
    }
    conversations {
      id: "15550100001@s.whatsapp.net"
      lid_jid: "200000000000001@lid"
      conversation_timestamp: 1714554060
      messages {
        msg_order_id: 1
        message {
          key { remote_jid: "15550100001@s.whatsapp.net" id: "A1" }
          message { conversation: "hi" }
          message_timestamp: 1714554000
          push_name: "Ana"
        }
      }
      messages {
        msg_order_id: 2
        message {
          key { remote_jid: "15550100001@s.whatsapp.net" from_me: true id: "A2" }
          message { conversation: "hello" }
          message_timestamp: 1714554060
        }
      }
    })pb"));
  // Each name is listed under the id its contact is known by, so Chloe appears with her lid.
  EXPECT_TRUE(EqualsText(chunks[2], R"pb(
    sync_type: PUSH_NAME
    chunk_order: 1
    progress: 100
    pushnames { id: "15550100001@s.whatsapp.net" pushname: "Ana" }
    pushnames { id: "15550100002@s.whatsapp.net" pushname: "Ben" }
    pushnames { id: "200000000000003@lid" pushname: "Chloe" })pb"));

  c->Ack(seq);
  Must(*sim_, {{"cmd", "wait"}, {"for", "acked"}});
  auto devices = Must(*sim_, {{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // Set from the clock, so it cannot be part of the literal below.
  devices[0].erase("paired_at");
  // After the acknowledgement nothing is queued, but numbering is not set back: 3 app state frames
  // and 4 chunks were sent, so 8 is next.
  EXPECT_EQ(devices[0], Json::parse(R"({"jid":"15550100000:1@s.whatsapp.net","lid":"100000000000001:1@lid",
      "os_name":"Tallowmere","version":"0.1.0","full_sync":true,"connected":true,"queued":0,"next_seq":8})"));
}

TEST_F(WireTest, HistoryIsCutIntoChunksAndCarriesEveryMessageOnce) {
  // Started without StartWith, since the account is generated and not read from the scenario. 3000
  // messages against a budget of 8192 bytes force the history into many chunks.
  sim_ = StartSim({"--generate", "chats=12,messages=3000,seed=3", "--chunk-bytes", "8192", "--log-level", "warn"});
  ASSERT_TRUE(sim_);
  Paired p = Pair(*sim_, /*full_sync=*/true);
  std::map<int, std::pair<std::uint32_t, std::uint32_t>> last;  // type -> (chunk order, progress)
  std::set<std::string> ids;
  std::size_t messages = 0;
  for (const auto& h : p.history) {
    // The budget is a target and not a hard limit; twice its size, 16384 bytes, is the most
    // allowed here.
    EXPECT_LT(h.ByteSizeLong(), 16u << 10) << "chunk far above its budget";
    // A type seen for the first time starts as (0, 0), so its first chunk must have order 1.
    auto& [order, progress] = last[h.sync_type()];
    EXPECT_EQ(h.chunk_order(), order + 1);
    // Equal values are allowed: progress is a whole percentage, and with many chunks neighbours
    // may round to the same one.
    EXPECT_GE(h.progress(), progress);
    order = h.chunk_order();
    progress = h.progress();
    for (const auto& conv : h.conversations()) {
      for (const auto& m : conv.messages()) {
        // The chat is part of the key, so that equal message ids in two chats would not look like
        // a repetition.
        ids.insert(conv.id() + "/" + m.message().key().id());
        ++messages;
      }
    }
  }
  for (const auto& [type, op] : last) EXPECT_EQ(op.second, 100u) << type;
  // Guards the test itself: with only one chunk per type, the checks of order and progress above
  // would prove little.
  EXPECT_GT(last[SyncType::INITIAL_BOOTSTRAP].first, 1u);
  EXPECT_GT(last[SyncType::FULL].first, 1u);
  EXPECT_EQ(messages, 3000u);
  // Together with the count this means that no message is missing and none came twice.
  EXPECT_EQ(ids.size(), 3000u);
}

TEST_F(WireTest, PairingFailuresByKind) {
  StartWith({});
  // ends tells whether the kind finishes the pairing. The two passkey kinds are only reported to
  // the client, and the pairing can still succeed afterwards.
  struct Case {
    std::string kind;
    std::string error;
    bool ends;
  } cases[] = {
      {"error", "phone said no to 15551234567", true},
      {"err-unexpected-state", "", true},
      {"err-client-outdated", "", true},
      {"err-scanned-without-multidevice", "", true},
      {"passkey-request", "", false},
      {"passkey-confirmation", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    // A failure applies to a pairing in progress, so each case opens a new one and waits for its
    // first code before sending the command.
    auto c = WireClient::Connect(sim_->wire(), UnpairedHello());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Next().has_pair_ref());
    Must(*sim_, {{"cmd", "pair_fail"}, {"kind", tc.kind}, {"error", tc.error}});
    auto f = c->Next();
    EXPECT_EQ(f.pair_event().kind(), tc.kind);
    // The text reaches the client unchanged, and stays empty for the kinds that were given none.
    EXPECT_EQ(f.pair_event().error(), tc.error);
    if (tc.ends) {
      EXPECT_TRUE(c->ClosedByService());
      continue;
    }
    // The pairing is still open after a passkey event, so a scan completes it as usual.
    Must(*sim_, {{"cmd", "scan"}});
    EXPECT_EQ(c->Next().pair_event().kind(), "success");
    EXPECT_TRUE(c->Next().has_connected());
    // Unlinks the device just made, so that the next case starts from an account without devices.
    Must(*sim_, {{"cmd", "logout"}});
    c.reset();
  }
  // By now each connection of the loop has ended, so there is nothing to fail.
  EXPECT_EQ(sim_->Call({{"cmd", "pair_fail"}, {"kind", "error"}}).error().message(), "no pairing in progress");
  // No pairing is open here either, yet the complaint is about the kind: it is checked before a
  // pairing is looked for.
  EXPECT_EQ(sim_->Call({{"cmd", "pair_fail"}, {"kind", "nope"}}).error().message(),
            "kind \"nope\": want error, err-unexpected-state, err-client-outdated, "
            "err-scanned-without-multidevice, passkey-request or passkey-confirmation");
}

TEST_F(WireTest, AutoScanPairsWithoutControl) {
  // A delay of zero has the service scan its own code at once, so the test sends no command.
  StartWith({"--auto-scan", "0s"});
  auto c = WireClient::Connect(sim_->wire(), UnpairedHello());
  ASSERT_TRUE(c);
  // The code is still shown first, so a client sees the same sequence as with a scan by hand.
  EXPECT_TRUE(c->Next().has_pair_ref());
  EXPECT_EQ(c->Next().pair_event().kind(), "success");
  EXPECT_TRUE(c->Next().has_connected());
}

TEST_F(WireTest, UnacknowledgedEventsComeAgainAfterADrop) {
  StartWith({});
  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "one"}});
  // Read but deliberately not acknowledged, so the service has to keep it queued.
  auto one = p.client->Next();
  EXPECT_EQ(one.event().message().message().conversation(), "one");
  // Cuts the connection without a farewell: the next read finds the end and no event with a
  // reason.
  Must(*sim_, {{"cmd", "drop"}});
  EXPECT_TRUE(p.client->ClosedByService());

  auto c = WireClient::Connect(sim_->wire(), PairedHello(p.creds));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Next().has_connected());
  auto again = c->Next();
  // Equal bytes mean that the queued frame itself is sent again and not a new one with another
  // seq.
  EXPECT_EQ(again.SerializeAsString(), one.SerializeAsString()) << "the same frame, seq and all";
  c->Ack(again.seq());
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "two"}});
  auto two = c->Next();
  EXPECT_EQ(two.seq(), one.seq() + 1);
  c->Ack(two.seq());
  // Waits until the last Ack is taken in before closing. Otherwise "two" might still be queued and
  // come again on the next connection.
  Must(*sim_, {{"cmd", "wait"}, {"for", "acked"}});
  c.reset();
  // The events that follow must be made while no connection is open, so the test waits until the
  // service has noticed the close.
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});

  // Acknowledged events never come back; new ones wait for the next connection.
  for (std::string text : {"three", "four"}) Must(*sim_, {{"cmd", "deliver"}, {"chat", kBen}, {"text", text}});
  // Another kind of event, put behind the two messages to show that the queue keeps one order for
  // all kinds.
  Must(*sim_, {{"cmd", "archive"}, {"chat", kBen}});
  c = WireClient::Connect(sim_->wire(), PairedHello(p.creds));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Next().has_connected());
  EXPECT_EQ(c->Next().event().message().message().conversation(), "three");
  EXPECT_EQ(c->Next().event().message().message().conversation(), "four");
  auto archive = c->Next();
  EXPECT_EQ(archive.event().app_state().index(0), "archive");
  // "three" and "four" took the two numbers after "two", so the archive event has the third.
  EXPECT_EQ(archive.seq(), two.seq() + 3);
}

TEST_F(WireTest, ConnectionsRefusedOrLoggedOutWithTheirReasons) {
  StartWith({});
  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  // Closed so that the attempts below are judged by their own credentials and do not replace a
  // live connection.
  p.client.reset();
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});
  // For an attempt that is turned away: handshake and Hello go through, then one frame gives the
  // reason where Connected would stand, and the service closes.
  auto expect_failure = [&](const Opening& hello, const std::string& expected) {
    auto c = WireClient::Connect(sim_->wire(), hello);
    ASSERT_TRUE(c);
    EXPECT_TRUE(EqualsText(c->Next(), expected));
    EXPECT_TRUE(c->ClosedByService());
  };
  Credentials wrong = p.creds;
  // A single flipped bit is enough. The client's side of the handshake still succeeds, so the
  // refusal arrives as an ordinary frame.
  wrong.secret[0] ^= 1;
  // Credentials the service does not know: logged out, an ending in place of Connected.
  expect_failure(PairedHello(wrong), R"pb(event { logged_out { reason: 401 on_connect: true } })pb");
  // A device number that was never linked gets the same answer as a wrong secret.
  expect_failure(PairedHello({"15550100000:9@s.whatsapp.net", p.creds.secret, p.creds.service_key}),
                 R"pb(event { logged_out { reason: 401 on_connect: true } })pb");

  Must(*sim_, {{"cmd", "refuse"}});
  expect_failure(PairedHello(p.creds), R"pb(connect_failure { reason: 503 message: "service unavailable" })pb");
  // Refusing comes before any question of pairing, so a new device gets the same failure as a
  // linked one.
  expect_failure(UnpairedHello(), R"pb(connect_failure { reason: 503 message: "service unavailable" })pb");
  Must(*sim_, {{"cmd", "accept"}});

  Must(*sim_, {{"cmd", "outdated"}});
  // The outdated switch answers by the kind of Hello: a linked device gets a connect failure, a
  // new one gets a pairing event.
  expect_failure(PairedHello(p.creds), R"pb(connect_failure { reason: 405 message: "client outdated" })pb");
  expect_failure(UnpairedHello(), R"pb(pair_event { kind: "err-client-outdated" })pb");
  // Switched off again, because the loop below has to pair new devices.
  Must(*sim_, {{"cmd", "outdated"}, {"on", false}});

  // Unlinked while away: logged out at the next connection with the reason
  // given, also 405 (not the outdated refusal) and a code without a meaning.
  for (int reason : {403, 405, 999}) {
    SCOPED_TRACE(reason);
    // A logout removes the device, so each reason needs a newly paired one.
    p = Pair(*sim_);
    ASSERT_TRUE(p.client);
    p.client.reset();
    Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});
    // The device is away and cannot be told now. The reason is remembered and given when it
    // connects again, with on_connect set.
    Must(*sim_, {{"cmd", "logout"}, {"reason", reason}});
    expect_failure(PairedHello(p.creds),
                   "event { logged_out { reason: " + std::to_string(reason) + " on_connect: true } }");
  }
}

// The bytes of a message as the wire carries it: its length, then itself.
std::string Framed(std::string_view body) {
  std::string out(4, '\0');
  auto len = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: the shifts are 24, 16, 8 and 0, so a body of 300 bytes gets the
  // prefix 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(len >> (24 - 8 * i));
  return out.append(body);
}

// A connection recorded on its way to the service and played again later.
// The service answers the first handshake message (it cannot tell that it
// is old), but the Hello after it was sealed for the keys of the recorded
// connection: the replay ends there, without connecting as the device and
// without replacing the device's live connection.
TEST_F(WireTest, ARecordedConnectionPlayedAgainDoesNotConnect) {
  StartWith({});
  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  // The pairing connection must be gone before the recording starts, or the recorded one would
  // replace it.
  p.client.reset();
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});

  std::vector<std::string> recorded;  // what the client sent, message by message
  {
    // The recording puts the test between client and service: the client talks to one end of a
    // socket pair, and the test reads the other end, notes each message and passes it on over this
    // connection.
    auto service = whatsapp::net::Dial(sim_->wire());
    ASSERT_TRUE(service);
    ASSERT_FALSE((*service)->SetReadTimeout(std::chrono::seconds(kReadTimeoutSeconds)));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The client gets one end of the pair as if it were a connection to the service.
    whatsapp::net::SecureConn client(std::make_unique<whatsapp::net::Conn>(fds[0]));
    whatsapp::net::Conn tap(fds[1]);
    ASSERT_FALSE(tap.SetReadTimeout(std::chrono::seconds(kReadTimeoutSeconds)));
    // Handshake waits for an answer that only this thread can pass on, so it has to run on another
    // one; called directly, it would block here for good.
    auto handshake = std::async(std::launch::async, [&] { return client.Handshake(PairedHello(p.creds).keys); });
    std::string msg;
    // ReadBody gives a message without its length, so Framed puts the length back before it is
    // passed on or replayed.
    ASSERT_FALSE(tap.ReadBody(msg, 4096));
    recorded.push_back(msg);
    ASSERT_FALSE((*service)->WriteAll(Framed(msg)));
    // The service's answer is passed to the client but not recorded, as a replay can only repeat
    // what the client sent.
    ASSERT_FALSE((*service)->ReadBody(msg, 4096));
    ASSERT_FALSE(tap.WriteAll(Framed(msg)));
    // Waits for the other thread to finish, so that client is used by one thread at a time from
    // here on.
    ASSERT_FALSE(handshake.get());
    waproto::ClientFrame hello;
    *hello.mutable_hello() = PairedHello(p.creds).hello;
    // Written after the handshake, so what the tap reads is the sealed Hello and not its plain
    // fields.
    ASSERT_FALSE(client.WriteFrame(hello));
    ASSERT_FALSE(tap.ReadBody(msg, whatsapp::net::kMaxFrameSize));
    recorded.push_back(msg);
    ASSERT_FALSE((*service)->WriteAll(Framed(msg)));
    // The recorded connection was the device's own.
    Must(*sim_, {{"cmd", "wait"}, {"for", "connected"}});
  }
  // Leaving the block closed both connections. Waiting for it keeps the live connection below from
  // replacing the recorded one.
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});

  auto live = WireClient::Connect(sim_->wire(), PairedHello(p.creds));
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->Next().has_connected());
  // Taken with the live connection already counted, so that the replay alone accounts for the
  // difference checked later.
  const auto connections = Must(*sim_, {{"cmd", "status"}})["connections"].get<int>();
  auto replay = whatsapp::net::Dial(sim_->wire());
  ASSERT_TRUE(replay);
  ASSERT_FALSE((*replay)->SetReadTimeout(std::chrono::seconds(kReadTimeoutSeconds)));
  // Both messages are sent without looking at the answer in between, since nothing in a recording
  // can react to it.
  for (const std::string& m : recorded) ASSERT_FALSE((*replay)->WriteAll(Framed(m)));
  std::string answer;
  ASSERT_FALSE((*replay)->ReadBody(answer, 4096)) << "the handshake is answered";
  // This read must fail, as a frame here would mean that the service went on with the replay.
  // Depending on what was still unread at the close, the end shows as end of input or as a reset.
  base::Error end = (*replay)->ReadBody(answer, whatsapp::net::kMaxFrameSize);
  EXPECT_TRUE(base::Is(end, base::EndOfInput()) || end.message().find("reset") != std::string::npos)
      << "the service closes after the replayed Hello; got " << (end ? end.message() : "a frame");
  // The replay did reach the service and was counted, so the result above is not that of a failed
  // dial.
  EXPECT_EQ(Must(*sim_, {{"cmd", "status"}})["connections"].get<int>(), connections + 1);

  // The live connection goes on: it was not replaced, and events still come.
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "still here"}});
  auto next = live->Next();
  EXPECT_EQ(next.event().message().message().conversation(), "still here") << next.ShortDebugString();
  auto devices = Must(*sim_, {{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // Still one device, and connected: the replay neither added a device nor marked this one as
  // gone.
  EXPECT_EQ(devices[0]["connected"], true);
}

TEST_F(WireTest, EndingsCloseTheConnection) {
  StartWith({});
  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  // Connects with the paired credentials and reads Connected, so the next frame the caller sees is
  // a queued event or an ending.
  auto reconnect = [&] {
    auto c = WireClient::Connect(sim_->wire(), PairedHello(p.creds));
    EXPECT_TRUE(c && c->Next().has_connected());
    return c;
  };
  // The whole frame is compared, so a seq would count as a difference: endings stand outside the
  // numbered queue and are not acknowledged.
  auto ending = [](WireClient& c, const std::string& expected) {
    EXPECT_TRUE(EqualsText(c.Next(), expected)) << "endings carry no seq";
    EXPECT_TRUE(c.ClosedByService());
  };

  // The command has the same effect as a second connection, which the next step makes for real.
  Must(*sim_, {{"cmd", "replace"}});
  ending(*p.client, R"pb(event { stream_replaced {} })pb");

  auto c = reconnect();
  auto second = reconnect();  // the same device again: the first connection is replaced
  ending(*c, R"pb(event { stream_replaced {} })pb");

  Must(*sim_, {{"cmd", "outdated"}});
  // The switch also ends a connection that is already open; there it is an event and not the
  // refusal a new attempt gets.
  ending(*second, R"pb(event { client_outdated {} })pb");
  // Has to be off before the next reconnect, which would be refused otherwise.
  Must(*sim_, {{"cmd", "outdated"}, {"on", false}});

  c = reconnect();
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "not acknowledged"}});
  // Read so that the ban is the next frame on this connection, but not acknowledged, so that it
  // must come back later.
  auto kept = c->Next();
  Must(*sim_, {{"cmd", "ban"}, {"code", 102}, {"expire_seconds", 3600}});
  // The open connection is told the full length of the ban.
  ending(*c, R"pb(event { temporary_ban { code: 102 expire_seconds: 3600 } })pb");
  c = WireClient::Connect(sim_->wire(), PairedHello(p.creds));  // still banned
  ASSERT_TRUE(c);
  auto ban = c->Next();
  EXPECT_EQ(ban.event().temporary_ban().code(), 102);
  // A later attempt is told the time that is left, which depends on how fast the test runs; hence
  // a range just below 3600 and not a fixed number.
  EXPECT_GT(ban.event().temporary_ban().expire_seconds(), 3000);
  EXPECT_LE(ban.event().temporary_ban().expire_seconds(), 3600);
  EXPECT_TRUE(c->ClosedByService());
  Must(*sim_, {{"cmd", "unban"}});

  c = reconnect();
  // The message stayed queued through the ban and both connections, and comes back with the same
  // bytes.
  EXPECT_EQ(c->Next().SerializeAsString(), kept.SerializeAsString()) << "an ending loses nothing queued";
  Must(*sim_, {{"cmd", "logout"}, {"reason", 401}});
  // A device that is connected is told at once, and on_connect stays unset, unlike a logout it
  // learns of when it connects.
  ending(*c, R"pb(event { logged_out { reason: 401 } })pb");
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}}), Json::parse(R"({"devices":[]})"));
}

TEST_F(WireTest, RequestsAreAnsweredAndRecorded) {
  StartWith({});
  auto pairing = WireClient::Connect(sim_->wire(), UnpairedHello());
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(pairing->Next().has_pair_ref());
  waproto::ClientFrame gi;
  gi.mutable_group_info()->set_jid(kGroup);
  // A request before pairing is answered with an error under its own request id, and not met with
  // silence.
  EXPECT_TRUE(EqualsText(pairing->Request(gi), R"pb(request_id: 1
                                                    error { code: 403 text: "not paired" })pb"));
  pairing.reset();

  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  WireClient& c = *p.client;
  // Request ids are counted by the client object, so the new connection starts at 1 again.
  EXPECT_TRUE(EqualsText(c.Request(gi), R"pb(request_id: 1
                                             group_info {
                                               jid: "120363000000000001@g.us"
                                               name: "Climbing crew"
                                               participants: "15550100000@s.whatsapp.net"
                                               participants: "15550100001@s.whatsapp.net"
                                               participants: "15550100002@s.whatsapp.net"
                                             })pb"));
  gi.mutable_group_info()->set_jid("1@g.us");
  // An error answers its request like a result does: the id matches and the connection stays
  // usable.
  EXPECT_TRUE(EqualsText(c.Request(gi), R"pb(request_id: 2
                                             error { code: 404 text: "group \"1@g.us\": not found" })pb"));

  waproto::ClientFrame send;
  send.mutable_send_message()->set_to(kAna);
  send.mutable_send_message()->set_id("3EB0CLIENTCHOSEN");
  send.mutable_send_message()->mutable_message()->set_conversation("on my way");
  auto sent = c.Request(send);
  // An id chosen by the client is kept; the request after it has none, and the service must then
  // supply one.
  EXPECT_EQ(sent.send_message().id(), "3EB0CLIENTCHOSEN");
  EXPECT_GT(sent.send_message().server_timestamp_ms(), 1'700'000'000'000);
  send.mutable_send_message()->clear_id();
  EXPECT_FALSE(c.Request(send).send_message().id().empty());
  // content tells whether the request gets a message at all, which separates a wrong recipient
  // from an empty message.
  struct Bad {
    std::string to;
    bool content;
    std::string expected;
  } bad[] = {
      {"nobody", true, R"pb(error { code: 400 text: "to \"nobody\": want an id" })pb"},
      {"999@g.us", true, R"pb(error { code: 404 text: "group \"999@g.us\": not a member" })pb"},
      {kAna, false, R"pb(error { code: 400 text: "message: no content" })pb"},
  };
  for (const auto& b : bad) {
    waproto::ClientFrame f;
    f.mutable_send_message()->set_to(b.to);
    if (b.content) f.mutable_send_message()->mutable_message()->set_conversation("x");
    auto r = c.Request(f);
    // The id differs with each request and was already checked in Request, so it is taken out
    // before comparing.
    r.clear_request_id();
    EXPECT_TRUE(EqualsText(r, b.expected));
  }

  waproto::ClientFrame patch;
  patch.mutable_app_state_patch()->set_type("regular_low");
  // The pointer stays valid as long as no mutation is removed, so the same patch can be changed
  // and sent again below.
  auto* m = patch.mutable_app_state_patch()->add_mutations();
  m->add_index("archive");
  m->add_index(kAna);
  m->set_version(3);
  m->mutable_value()->set_timestamp(1714560000000);
  m->mutable_value()->mutable_archive_chat_action()->set_archived(true);
  EXPECT_TRUE(c.Request(patch).has_ok());
  // Asking over the control interface shows that the patch changed the phone's chat and was not
  // merely accepted.
  EXPECT_EQ(Must(*sim_, {{"cmd", "chat"}, {"chat", kAna}})["archived"], true);
  // The same mutation without its value: the error names the element by its index in the patch.
  m->clear_value();
  auto refused = c.Request(patch);
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().text(), "mutations[0].value: missing");

  auto entries = Must(*sim_, {{"cmd", "sent"}})["entries"];
  // Two sent messages and one patch. Group lookups and refused requests leave no entry.
  ASSERT_EQ(entries.size(), 3u);
  entries[0].erase("timestamp_ms");
  EXPECT_EQ(entries[0], Json::parse(R"({"device":"15550100000:1@s.whatsapp.net","kind":"message",
      "to":"15550100001@s.whatsapp.net","id":"3EB0CLIENTCHOSEN","text":"on my way",
      "message":{"conversation":"on my way"}})"));
  // Protobuf's JSON form writes 64-bit integers as strings, so the timestamp inside value is
  // quoted, while version is a plain number.
  EXPECT_EQ(entries[2], Json::parse(R"({"device":"15550100000:1@s.whatsapp.net","kind":"app_state",
      "collection":"regular_low","operation":"set","index":["archive","15550100001@s.whatsapp.net"],"version":3,
      "value":{"timestamp":"1714560000000","archive_chat_action":{"archived":true}}})"));

  waproto::ClientFrame logout;
  logout.mutable_logout();
  // The answer is sent before the connection closes, so the client learns that its logout was
  // accepted.
  EXPECT_TRUE(c.Request(logout).has_ok());
  EXPECT_TRUE(c.ClosedByService());
  // since skips the first three entries, so only the logout is left.
  EXPECT_EQ(Must(*sim_, {{"cmd", "sent"}, {"since", 3}})["entries"],
            Json::parse(R"([{"device":"15550100000:1@s.whatsapp.net","kind":"logout"}])"));
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}}), Json::parse(R"({"devices":[]})"));
}

// Each control command gives the device exactly the event it describes.
TEST_F(WireTest, ControlCommandsProduceTheirEvents) {
  StartWith({});
  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  // The cases run in this order on one account, and later ones need earlier ones: M1 is delivered,
  // then edited as M4, and the archive event names M1 as the chat's last message, although the
  // edit is newer. The revoke needs M2, and both read marks name M3. A case added or moved can
  // change what the following ones expect.
  struct Case {
    const char* request;
    const char* event;
  } cases[] = {
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","text":"hi","id":"M1","time":"2024-05-02T08:00:00Z"})",
       R"pb(message {
              info {
                chat: "15550100001@s.whatsapp.net"
                sender: "15550100001@s.whatsapp.net"
                sender_alt: "200000000000001@lid"
                id: "M1"
                timestamp_ms: 1714636800000
                push_name: "Ana"
                type: "text"
              }
              message { conversation: "hi" }
            })pb"},
      {R"({"cmd":"deliver","chat":"120363000000000001@g.us","message":{"poll_creation_message_v3":{"name":"Sat?"}},
           "id":"M2","time":1714636801000,"sender":"15550100002@s.whatsapp.net","push_name":"Benji"})",
       R"pb(message {
              info {
                chat: "120363000000000001@g.us"
                sender: "15550100002@s.whatsapp.net"
                is_group: true
                id: "M2"
                timestamp_ms: 1714636801000
                push_name: "Benji"
                type: "poll"
              }
              message { poll_creation_message_v3 { name: "Sat?" } }
            })pb"},
      {R"({"cmd":"deliver","chat":"200000000000003@lid","from_me":true,"text":"sure","id":"M3","time":1714636802000,
           "wrap":"ephemeral"})",
       R"pb(message {
              info {
                chat: "200000000000003@lid"
                sender: "15550100000@s.whatsapp.net"
                from_me: true
                id: "M3"
                timestamp_ms: 1714636802000
                push_name: "Sam"
                type: "text"
              }
              message { ephemeral_message { message { conversation: "sure" } } }
            })pb"},
      {R"({"cmd":"edit","chat":"15550100001@s.whatsapp.net","target":"M1","text":"hi!","id":"M4","time":1714636803000})",
       R"pb(message {
              info {
                chat: "15550100001@s.whatsapp.net"
                sender: "15550100001@s.whatsapp.net"
                sender_alt: "200000000000001@lid"
                id: "M4"
                timestamp_ms: 1714636803000
                push_name: "Ana"
                type: "protocol"
              }
              message {
                protocol_message {
                  key { remote_jid: "15550100001@s.whatsapp.net" id: "M1" }
                  type: MESSAGE_EDIT
                  edited_message { conversation: "hi!" }
                  timestamp_ms: 1714636803000
                }
              }
            })pb"},
      {R"({"cmd":"revoke","chat":"120363000000000001@g.us","target":"M2","id":"M5","time":1714636804000})",
       R"pb(message {
              info {
                chat: "120363000000000001@g.us"
                sender: "15550100002@s.whatsapp.net"
                is_group: true
                id: "M5"
                timestamp_ms: 1714636804000
                push_name: "Ben"
                type: "protocol"
              }
              message {
                protocol_message {
                  key { remote_jid: "120363000000000001@g.us" id: "M2" participant: "15550100002@s.whatsapp.net" }
                  type: REVOKE
                  timestamp_ms: 1714636804000
                }
              }
            })pb"},
      {R"({"cmd":"react","chat":"15550100001@s.whatsapp.net","target":"A2","emoji":"<3","id":"M6","time":1714636805000})",
       R"pb(message {
              info {
                chat: "15550100001@s.whatsapp.net"
                sender: "15550100001@s.whatsapp.net"
                sender_alt: "200000000000001@lid"
                id: "M6"
                timestamp_ms: 1714636805000
                push_name: "Ana"
                type: "reaction"
              }
              message {
                reaction_message {
                  key { remote_jid: "15550100001@s.whatsapp.net" from_me: true id: "A2" }
                  text: "<3"
                  sender_timestamp_ms: 1714636805000
                }
              }
            })pb"},
      {R"({"cmd":"archive","chat":"15550100001@s.whatsapp.net","time":1714636806000})",
       R"pb(app_state {
              index: "archive"
              index: "15550100001@s.whatsapp.net"
              value {
                timestamp: 1714636806000
                archive_chat_action {
                  archived: true
                  message_range {
                    last_message_timestamp: 1714636800
                    messages {
                      key { remote_jid: "15550100001@s.whatsapp.net" id: "M1" }
                      timestamp: 1714636800
                    }
                  }
                }
              }
            })pb"},
      {R"({"cmd":"mute","chat":"15550100001@s.whatsapp.net","end":1714640000,"time":1714636807000})",
       R"pb(app_state {
              index: "mute"
              index: "15550100001@s.whatsapp.net"
              value {
                timestamp: 1714636807000
                mute_action { muted: true mute_end_timestamp: 1714640000 }
              }
            })pb"},
      {R"({"cmd":"mute","chat":"15550100001@s.whatsapp.net","muted":false,"time":1714636808000})",
       R"pb(app_state {
              index: "mute"
              index: "15550100001@s.whatsapp.net"
              value {
                timestamp: 1714636808000
                mute_action {}
              }
            })pb"},
      {R"({"cmd":"mark_unread","chat":"200000000000003@lid","time":1714636809000})",
       R"pb(app_state {
              index: "markChatAsRead"
              index: "200000000000003@lid"
              value {
                timestamp: 1714636809000
                mark_chat_as_read_action {
                  message_range {
                    last_message_timestamp: 1714636802
                    messages {
                      key { remote_jid: "200000000000003@lid" from_me: true id: "M3" }
                      timestamp: 1714636802
                    }
                  }
                }
              }
            })pb"},
      {R"({"cmd":"mark_read","chat":"200000000000003@lid","time":1714636810000})",
       R"pb(app_state {
              index: "markChatAsRead"
              index: "200000000000003@lid"
              value {
                timestamp: 1714636810000
                mark_chat_as_read_action {
                  read: true
                  message_range {
                    last_message_timestamp: 1714636802
                    messages {
                      key { remote_jid: "200000000000003@lid" from_me: true id: "M3" }
                      timestamp: 1714636802
                    }
                  }
                }
              }
            })pb"},
      {R"({"cmd":"delete_for_me","chat":"120363000000000001@g.us","id":"G1","time":1714636811000})",
       R"pb(app_state {
              index: "deleteMessageForMe"
              index: "120363000000000001@g.us"
              index: "G1"
              index: "0"
              index: "15550100002@s.whatsapp.net"
              value {
                timestamp: 1714636811000
                delete_message_for_me_action { message_timestamp: 1714557600 }
              }
            })pb"},
      {R"({"cmd":"clear","chat":"200000000000003@lid","last_message_time":0,"time":1714636812000})",
       R"pb(app_state {
              index: "clearChat"
              index: "200000000000003@lid"
              index: "1"
              index: "0"
              value {
                timestamp: 1714636812000
                clear_chat_action {}
              }
            })pb"},
      {R"({"cmd":"delete_chat","chat":"120363000000000001@g.us","last_message_time":1714636804000,"time":1714636813000})",
       R"pb(app_state {
              index: "deleteChat"
              index: "120363000000000001@g.us"
              index: "1"
              value {
                timestamp: 1714636813000
                delete_chat_action { message_range { last_message_timestamp: 1714636804000 } }
              }
            })pb"},
      {R"({"cmd":"rename_contact","jid":"15550100002@s.whatsapp.net","full_name":"Ben Brandt","first_name":"Ben",
           "time":1714636814000})",
       R"pb(app_state {
              index: "contact"
              index: "15550100002@s.whatsapp.net"
              value {
                timestamp: 1714636814000
                contact_action { full_name: "Ben Brandt" first_name: "Ben" }
              }
            })pb"},
      {R"({"cmd":"rename_group","jid":"120363000000000001@g.us","name":"Crag crew","time":1714636815000})",
       R"pb(group_info { jid: "120363000000000001@g.us" name: "Crag crew" timestamp_ms: 1714636815000 })pb"},
      {R"({"cmd":"join_group","jid":"120363000000000002@g.us","name":"Book club"})",
       R"pb(joined_group { jid: "120363000000000002@g.us" name: "Book club" })pb"},
      {R"({"cmd":"push_name","jid":"200000000000003@lid","push_name":"Clo"})",
       R"pb(push_name { jid: "200000000000003@lid" push_name: "Clo" })pb"},
      {R"({"cmd":"receipt","chat":"15550100001@s.whatsapp.net","ids":["A2"],"time":1714636816000})",
       R"pb(receipt {
              chat: "15550100001@s.whatsapp.net"
              sender: "15550100001@s.whatsapp.net"
              message_ids: "A2"
              type: "read"
              timestamp_ms: 1714636816000
            })pb"},
      {R"({"cmd":"presence","from":"15550100001@s.whatsapp.net","unavailable":true,"last_seen":1714636817000})",
       R"pb(presence { from: "15550100001@s.whatsapp.net" unavailable: true last_seen_ms: 1714636817000 })pb"},
      {R"({"cmd":"typing","chat":"15550100001@s.whatsapp.net","media":"audio"})",
       R"pb(chat_presence {
              chat: "15550100001@s.whatsapp.net"
              sender: "15550100001@s.whatsapp.net"
              state: "composing"
              media: "audio"
            })pb"},
  };
  // Numbering goes on after the frames read during pairing.
  std::uint64_t seq = p.last_seq;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Must(*sim_, Json::parse(tc.request));
    auto f = p.client->Next();
    // Each command must take exactly one number. An additional event would turn up as the next
    // case's frame and fail there.
    EXPECT_EQ(f.seq(), ++seq);
    EXPECT_TRUE(EqualsText(f.event(), tc.event));
  }
  p.client->Ack(seq);
  // What the phone keeps: the edit shows in the message, the reaction sits with its target.
  auto ana = Must(*sim_, {{"cmd", "chat"}, {"chat", kAna}});
  // Still archived after the two mute commands, which only touch the mute.
  EXPECT_EQ(ana["archived"], true);
  // Unmuting sets the end back to 0 from the 1714640000 stored by the case before it.
  EXPECT_EQ(ana["mute_end_time"], 0);
  // Clearing leaves the chat with no messages, whereas the deleted group chat below is gone. The
  // group itself remained, as its renaming after the deletion shows.
  EXPECT_EQ(Must(*sim_, {{"cmd", "chat"}, {"chat", kChloeLid}})["messages"], 0);
  EXPECT_EQ(sim_->Call({{"cmd", "chat"}, {"chat", kGroup}}).error().message(),
            "chat \"120363000000000001@g.us\": no such chat");
}

TEST_F(WireTest, ControlErrorsNameTheProblem) {
  StartWith({});
  // Requests are kept as text because one of them is not valid JSON and another is not an object.
  // Some cases also show the order of checks: with no device linked, a bad reason is still
  // reported as a bad reason.
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net"})", "\"text\" or \"message\": missing"},
      {R"({"cmd":"deliver","chat":"nobody","text":"x"})",
       "chat \"nobody\": want an id such as \"15550100001@s.whatsapp.net\""},
      {R"({"cmd":"deliver","chat":"120363000000000009@g.us","text":"x"})",
       "chat \"120363000000000009@g.us\": a message in this group needs a \"sender\""},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","text":"x","colour":"red"})",
       "unknown member \"colour\""},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","message":{"image":{}}})",
       "\"message\": image: Cannot find field."},
      {R"({"cmd":"archive","chat":"1@s.whatsapp.net"})", "chat \"1@s.whatsapp.net\": no such chat"},
      {R"({"cmd":"archive","chat":"15550100001@s.whatsapp.net","archived":"yes"})", "\"archived\": want true or false"},
      {R"({"cmd":"logout"})", "no linked device"},
      {R"({"cmd":"logout","reason":0})", "\"reason\": want a code from 100 to 999"},
      {R"({"cmd":"logout","reason":1000})", "\"reason\": want a code from 100 to 999"},
      {R"({"cmd":"wait","for":"rain","timeout":"1s"})",
       "for \"rain\": want qr, connected, disconnected, acked, sent, linked or connections"},
      {R"({"cmd":"wait","for":"connected","timeout":"10ms"})", "timed out waiting for connected"},
      {R"({"cmd":"save"})", "no state file: start wa-sim with --state FILE or give \"path\""},
      {R"({"cmd":"wat"})", "\"cmd\": unknown command \"wat\" (try help)"},
      {R"([1])", "request: want a JSON object"},
      {R"({"cmd":)", "request: invalid JSON"},
  };
  for (const auto& tc : cases) {
    // Parses without exceptions, and the last argument allows comments. The broken text becomes a
    // discarded value, which is not written out as valid JSON, so the service gets to reject it.
    auto r = sim_->Call(Json::parse(tc.request, nullptr, false, true));
    ASSERT_FALSE(r) << tc.request;
    EXPECT_EQ(r.error().message(), tc.error) << tc.request;
  }
}

TEST_F(WireTest, StateSurvivesARestart) {
  std::string state = dir_.File("state.json");
  // The state file does not exist yet, so this run takes its account from the scenario.
  StartWith({"--state", state});
  Paired p = Pair(*sim_);
  ASSERT_TRUE(p.client);
  p.client.reset();
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});
  // Delivered with no connection open, so the event exists only in the device's queue when the
  // process stops.
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "while you were away"}});
  // Status 0 is a regular exit; the file must be complete by then.
  EXPECT_EQ(sim_->Stop(), 0);
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No scenario this time: account, linked device and queue can only come from the state file.
  sim_ = StartSim({"--state", state, "--log-level", "warn"});
  ASSERT_TRUE(sim_);
  // The credentials include the service key from pairing, so the handshake succeeds only if the
  // service kept its key over the restart.
  auto c = WireClient::Connect(sim_->wire(), PairedHello(p.creds));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Next().has_connected());
  auto f = c->Next();
  // The numbering goes on where the first process left it, so the client sees no gap.
  EXPECT_EQ(f.seq(), p.last_seq + 1);
  EXPECT_EQ(f.event().message().message().conversation(), "while you were away");
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}})["devices"][0]["os_name"], "Tallowmere");
}

TEST(WireStartTest, BadCommandLinesExitWithStatus2) {
  // Two addresses wa-sim will not start with, an unknown option, a count of zero, a duration that
  // is no duration, and a stray argument.
  const std::vector<std::string> cases[] = {{"--listen", "0.0.0.0:0"}, {"--control", "192.0.2.1:0"}, {"--bogus"},
                                            {"--qr-count", "0"},       {"--qr-first", "soon"},       {"extra"}};
  for (const auto& args : cases) {
    // Started directly, since here the failure to start is the expected result.
    auto p = SimProcess::Start(WA_SIM_BINARY, args);
    ASSERT_FALSE(p) << args[0];
    // The status is part of the message, so a crash or another exit code would not pass. No
    // addresses are printed for a bad command line.
    EXPECT_EQ(p.error().message(), "wa-sim exited (status 2) before printing its addresses") << args[0];
  }
}

}  // namespace
}  // namespace ferrylink::sim::testing
