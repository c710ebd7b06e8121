// The client library against a real wa-sim process, driven through the
// simulator's control interface: every online path the program relies on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "internal/base/private_dir.h"
#include "internal/store/store.h"
#include "testing/sim_fixture.h"
#include "tests/whatsapp/peer.h"
#include "whatsapp/appstate.h"
#include "whatsapp/client.h"
#include "whatsapp/companion.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink::whatsapp {
namespace {

using Json = nlohmann::ordered_json;
using sim::testing::Must;
using testing::Describe;
using namespace sim::testing;  // kAna, kGroup, ... and TempDir

constexpr char kDeviceJid[] = "15550100000:1@s.whatsapp.net";

// The program side: session.db, the device container and a client, with a
// handler that records every event. Destroying it is a program exit; a new
// one on the same path is the restarted program.
struct Program {
  // Builds the layers from the bottom up: private file, database, upgraded container, first
  // device, client. On a new path the device has no ID yet; on the path of a paired program it is
  // the stored one. Failures use EXPECT and ADD_FAILURE because gtest's ASSERT macros cannot be
  // used in a constructor.
  Program(const std::string& session_path, const net::Address& server) {
    auto checked = base::PreparePrivateDatabase(session_path);
    EXPECT_TRUE(checked) << checked.error().message();
    auto db = base::sqlite::DB::Open(store::DSN(session_path));
    if (!db) {
      ADD_FAILURE() << db.error().message();
      return;
    }
    db_ = std::move(*db);
    auto c = NewSQLContainer(*db_, "sqlite", nullptr);
    EXPECT_TRUE(c);
    container_ = std::move(*c);
    EXPECT_FALSE(container_->Upgrade(base::Background()));
    auto d = container_->GetFirstDevice(base::Background());
    EXPECT_TRUE(d);
    device = *d;
    // Short backoff: reconnection is part of what is tested, not its pace.
    client = NewClient(device, log,
                       ClientOptions{.server = server,
                                     .min_backoff = std::chrono::milliseconds(5),
                                     .max_backoff = std::chrono::milliseconds(50)});
    // The hook runs before the event is queued, so a hook that blocks also holds back the record
    // of that event. ADroppedConnectionLosesAndDoublesNothing relies on this.
    client->AddEventHandler([this](const Event& ev) {
      if (hook) hook(ev);
      events.Put(ev);
    });
  }
  // The client goes before everything else, because its handler reaches `hook` and `events`
  // through `this`.
  ~Program() { client.reset(); }

  // The next event, described.
  std::string Next() {
    auto ev = events.Take();
    return ev ? Describe(*ev) : "nothing";
  }
  // The next event that is not a history chunk, described.
  std::string NextLive() {
    // The chunks skipped on the way are gone, so this suits tests that have no further interest in
    // the history.
    auto ev = events.TakeUntil([](const Event& e) { return !std::holds_alternative<events::HistorySync>(e); });
    return ev ? Describe(*ev) : "nothing";
  }

  // Declared first so that they go last: devices must not outlive the pool.
  std::unique_ptr<base::sqlite::DB> db_;
  std::unique_ptr<Container> container_;
  std::shared_ptr<testing::LogRecorder> log = std::make_shared<testing::LogRecorder>();
  std::shared_ptr<Device> device;
  testing::Queue<Event> events;
  // Runs in the handler before the event is recorded; set before Connect.
  std::function<void(const Event&)> hook;
  std::unique_ptr<Client> client;
};

// Joins the Describe for events as an overload for pairing items. An empty item means the channel
// has ended and gives "closed"; a code shows its validity, as in "code 1m0s", but not its text,
// which differs from run to run; a kind with an error gives both, as in "error scan refused".
std::string Describe(const std::optional<QRItem>& item) {
  if (!item) return "closed";
  if (item->kind == kQRCode) return "code " + base::FormatDuration(item->timeout);
  if (item->error) return item->kind + " " + item->error.message();
  return item->kind;
}

class SimIntegrationTest : public ::testing::Test {
 protected:
  // PairingSucceedsAndTheDeviceIsStored reads this name and version back from the simulator's
  // device list, as "Tallowmere" and "0.1.0".
  void SetUp() override { SetOSInfo("Tallowmere", {0, 1, 0}); }
  // The switch belongs to no client object, so the value set by
  // FullHistoryArrivesInChunksWithProgress would outlast that test. Left on, it could bring later
  // tests FULL chunks after the push names, where they expect live events.
  void TearDown() override { SetFullHistory(false); }

  // The defaults go in front of the test's own arguments: {"--qr-count", "3"} becomes --scenario
  // FILE --log-level warn --qr-count 3. The assertion at the end leaves only this helper, not the
  // test that called it.
  void StartSim(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--scenario", dir_.Write("scenario.json", kScenario), "--log-level", "warn"});
    sim_ = sim::testing::StartSim(std::move(args));
    ASSERT_TRUE(sim_);
  }
  // The path is the same at each call within a test, so a second Open sees what the first program
  // stored. StartSim must have run before, since the address comes from the running simulator.
  std::unique_ptr<Program> Open() { return std::make_unique<Program>(dir_.File("session.db"), sim_->wire()); }

  // Pairs `p` by scanning its first code; takes the success and the
  // Connected event. The history follows on p.events.
  void Pair(Program& p) {
    // The channel is taken before Connect, so that no code can arrive before there is something to
    // read it from.
    auto ch = p.client->GetQRChannel(base::Background());
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_FALSE(p.client->Connect());
    auto code = (*ch)->Next();
    ASSERT_EQ(Describe(code), "code 1m0s");
    auto codes = Must(*sim_, {{"cmd", "qr"}})["codes"];
    ASSERT_EQ(codes.size(), 1u);
    // The comma makes the match cover the whole first field; a code whose reference merely began
    // with the same characters would fail.
    EXPECT_TRUE(code->code.starts_with(codes[0]["ref"].get<std::string>() + ",")) << "the code shows the reference";
    Must(*sim_, {{"cmd", "scan"}});
    EXPECT_EQ(Describe((*ch)->Next()), "success");
    EXPECT_EQ(Describe((*ch)->Next()), "closed");
    // Connected arrives on the event queue, not on the pairing channel. It has to be taken here,
    // because History fails on an event that is not a history chunk.
    EXPECT_EQ(p.Next(), "connected");
  }

  // Takes the history chunks of a new device up to the push-name chunk (or
  // the last full chunk); returns "TYPE order progress" of each.
  std::vector<std::string> History(Program& p, bool full = false) {
    // Tests call this after Pair even when they ignore the result: chunks left in the queue would
    // come out of Next before the live events the test is about. A different event in between is
    // consumed and fails the test, and the list so far is returned.
    std::vector<std::string> out;
    for (;;) {
      auto ev = p.events.Take();
      if (!ev) break;
      auto* h = std::get_if<events::HistorySync>(&*ev);
      if (h == nullptr) {
        ADD_FAILURE() << "not history: " << Describe(*ev);
        break;
      }
      const auto& d = h->data;
      out.push_back(fmt::format("{} {} {}", waproto::HistorySync::HistorySyncType_Name(d.sync_type()), d.chunk_order(),
                                d.progress()));
      bool last = full ? d.sync_type() == waproto::HistorySync::FULL && d.progress() == 100
                       : d.sync_type() == waproto::HistorySync::PUSH_NAME;
      if (last) break;
    }
    return out;
  }

  // The number of connections wa-sim accepted so far.
  std::uint64_t Connections() { return Must(*sim_, {{"cmd", "status"}})["connections"].get<std::uint64_t>(); }

  // Declared before sim_ and so destroyed after it: the simulator is gone before the directory
  // with its scenario and state files.
  TempDir dir_;
  std::unique_ptr<ferrylink::testing::SimProcess> sim_;
};

TEST_F(SimIntegrationTest, PairingSucceedsAndTheDeviceIsStored) {
  StartSim();
  auto p = Open();
  EXPECT_FALSE(p->device->ID());
  Pair(*p);
  // Draining the chunks first matters for the checks below, because the id mapping and the push
  // names are learned from the history.
  EXPECT_EQ(History(*p), (std::vector<std::string>{"INITIAL_BOOTSTRAP 1 100", "RECENT 1 100", "PUSH_NAME 1 100"}));
  DeviceInfo info = p->device->Info();
  ASSERT_TRUE(info.id);
  EXPECT_EQ(info.id->String(), kDeviceJid);
  EXPECT_EQ(info.lid.String(), "100000000000001@lid");
  EXPECT_EQ(info.push_name, "Sam");
  // What the service taught the stores: the saved name (full-sync app state),
  // the id mapping (history) and the push names.
  auto ana = p->device->Contacts().GetContact(base::Background(), *ParseJID(kAna));
  ASSERT_TRUE(ana);
  // The whole struct is compared, so a field not named here must still have its default value.
  EXPECT_EQ(*ana, (ContactInfo{.found = true, .first_name = "Ana", .full_name = "Ana Costa", .push_name = "Ana"}));
  auto pn = p->device->LIDs().GetPNForLID(base::Background(), *ParseJID(kAnaLid));
  ASSERT_TRUE(pn);
  EXPECT_EQ(pn->String(), kAna);
  auto devices = Must(*sim_, {{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["os_name"], "Tallowmere");
  EXPECT_EQ(devices[0]["version"], "0.1.0");
  EXPECT_EQ(devices[0]["full_sync"], false);
}

TEST_F(SimIntegrationTest, CodesRotateWithTheirValiditiesUntilTimeout) {
  // The first code lives 400 ms and the other two 150 ms each, so the channel times out after
  // about 700 ms without a scan.
  StartSim({"--qr-first", "400ms", "--qr-next", "150ms", "--qr-count", "3"});
  auto p = Open();
  auto ch = p->client->GetQRChannel(base::Background());
  ASSERT_TRUE(ch);
  ASSERT_FALSE(p->client->Connect());
  std::vector<std::string> items;
  std::set<std::string> codes;
  for (;;) {
    auto item = (*ch)->Next();
    // The item is recorded before the loop ends, so the closing of the channel is part of the
    // expected sequence.
    items.push_back(Describe(item));
    if (!item) break;
    if (item->kind == kQRCode) codes.insert(item->code);
  }
  EXPECT_EQ(items, (std::vector<std::string>{"code 400ms", "code 150ms", "code 150ms", "timeout", "closed"}));
  // A set keeps equal codes once, so a size of 3 proves that each rotation brought a new code.
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_FALSE(p->device->ID());
}

TEST_F(SimIntegrationTest, PairingErrorKinds) {
  StartSim();
  struct Case {
    std::string kind;
    std::string error;
    std::vector<std::string> items;
  } cases[] = {
      {"error", "scan refused", {"error scan refused", "closed"}},
      {"error", "", {"error", "closed"}},
      {"err-unexpected-state", "", {"err-unexpected-state", "closed"}},
      {"err-client-outdated", "", {"err-client-outdated", "closed"}},
      {"err-scanned-without-multidevice", "", {"err-scanned-without-multidevice", "closed"}},
      // A passkey request does not end pairing: a scan still links.
      {"passkey-request", "", {"passkey-request", "success", "closed"}},
      {"passkey-confirmation", "", {"passkey-confirmation", "success", "closed"}},
  };
  // Each case opens a new program on the same session.db, so a case that ends up paired has to be
  // undone before the next one. The first code is taken outside the list, so `items` starts with
  // what the failure caused.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    auto p = Open();
    auto ch = p->client->GetQRChannel(base::Background());
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_FALSE(p->client->Connect());
    ASSERT_EQ(Describe((*ch)->Next()), "code 1m0s");
    Must(*sim_, {{"cmd", "pair_fail"}, {"kind", tc.kind}, {"error", tc.error}});
    std::vector<std::string> items;
    for (;;) {
      auto item = (*ch)->Next();
      items.push_back(Describe(item));
      // Only the two passkey kinds leave pairing open. The scan sent here is what brings the
      // "success" in their expected lists; without it the loop would wait for an item that never
      // comes.
      if (item && item->kind.starts_with("passkey")) Must(*sim_, {{"cmd", "scan"}});
      if (!item) break;
    }
    EXPECT_EQ(items, tc.items);
    // True for the passkey cases, which really link. Logging out removes the device on both sides,
    // so the next case finds an unpaired session.db and the count after the loop is 0.
    if (p->device->ID()) {
      EXPECT_EQ(p->Next(), "connected");
      EXPECT_FALSE(p->client->Logout(base::Background()));
    }
  }
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}})["devices"].size(), 0u);
}

TEST_F(SimIntegrationTest, AStoredDeviceReconnectsAfterARestart) {
  StartSim();
  {
    auto p = Open();
    Pair(*p);
    History(*p);
    // Unacknowledged events would rightly come again after the restart.
    Must(*sim_, {{"cmd", "wait"}, {"for", "acked"}});
  }  // the program exits
  // W1 must be delivered after the service has noticed the exit; otherwise it could go to the
  // dying connection instead of waiting for the next one.
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "while you were away"}, {"id", "W1"}});
  auto p = Open();
  ASSERT_TRUE(p->device->ID());
  EXPECT_EQ(p->device->ID()->String(), kDeviceJid);
  ASSERT_FALSE(p->client->Connect());
  EXPECT_EQ(p->Next(), "connected");
  // W1 directly after "connected" also shows that acknowledged history is not sent again.
  EXPECT_EQ(p->Next(),
            "message 15550100001@s.whatsapp.net W1 from 15550100001@s.whatsapp.net "
            "conversation: \"while you were away\"");
  EXPECT_TRUE(p->client->IsConnected());
}

// The device pins the service's key at pairing. Another service with the
// same account and device but another key (a second wa-sim on another
// state file) cannot complete a connection: the client says so and keeps
// trying, and keeps the device. A session from before keys were pinned
// connects to the real service by the secret alone and pins its key.
TEST_F(SimIntegrationTest, ThePinnedKeyDecidesWhichServiceTheDeviceTalksTo) {
  const std::string state = dir_.File("state.json");
  StartSim({"--state", state});
  std::string key;
  {
    auto p = Open();
    Pair(*p);
    History(*p);
    Must(*sim_, {{"cmd", "wait"}, {"for", "acked"}});
    key = p->device->Info().service_key;
    EXPECT_EQ(key.size(), 32u);
  }
  // The simulator is stopped before its state file is read and before another one takes its place
  // in sim_.
  ASSERT_EQ(sim_->Stop(), 0);

  std::ifstream in(state);
  Json saved = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(saved.contains("service_key")) << "the state file keeps the service's key";
  Json other = saved;
  // Only the key differs from the saved state. Account and device stay as they were, so nothing
  // but the key can explain the refusal.
  other["service_key"] = std::string(64, '7');
  StartSim({"--state", dir_.Write("other.json", other.dump())});
  {
    auto p = Open();
    ASSERT_FALSE(p->client->Connect());
    const std::string failed = fmt::format("service at {} failed to prove its identity: ", sim_->wire().String());
    // Two rounds, because one failure would not show that the client tries again. Within a round
    // the order counts: WaitFor drops what it passes over, so the "connection lost" line has to
    // follow the identity line.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_TRUE(p->log->WaitFor({"service at"}).starts_with(failed));
      EXPECT_TRUE(p->log->WaitFor({"connection lost"}).starts_with("connection lost, reconnecting in"));
    }
    // The retries are ended before the checks, which then cover all the attempts made so far.
    p->client->Disconnect();
    EXPECT_TRUE(p->events.Empty()) << "no event: neither connected nor logged out";
    EXPECT_TRUE(p->device->ID());
    EXPECT_EQ(p->device->Info().service_key, key);
    EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}})["devices"][0]["connected"], false);
  }
  ASSERT_EQ(sim_->Stop(), 0);

  // The service the device paired with again, and a session.db as it was
  // before keys were pinned.
  StartSim({"--state", state});
  auto p = Open();
  DeviceInfo old = p->device->Info();
  old.service_key.clear();
  // This is the same Device object the client was built with, so Connect starts without a pinned
  // key and has to rely on the secret.
  ASSERT_FALSE(p->device->Save(base::Background(), old));
  ASSERT_FALSE(p->client->Connect());
  EXPECT_EQ(p->Next(), "connected");
  EXPECT_TRUE(p->log->WaitFor({"service at"})
                  .starts_with(fmt::format("service at {} proved it knows the device's secret; pinned its key",
                                           sim_->wire().String())));
  // Fetches the device from the container again instead of asking p->device, to show that the
  // pinned key reached the database and not just memory.
  auto stored = p->container_->GetFirstDevice(base::Background());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->Info().service_key, key);
}

// A device unlinked while it was away learns it at its next connection,
// with the reason it was unlinked with, whatever that is (499 has no
// description); the library deletes it and never dials again.
TEST_F(SimIntegrationTest, EveryUnlinkReasonLogsOutAtConnectOnce) {
  StartSim();
  // All rounds share one session.db. A round can pair only because the round before it ended with
  // the device deleted on both sides, so a reason that failed to delete it would break the next
  // round too.
  for (int reason : {401, 402, 403, 405, 406, 409, 413, 414, 499}) {
    SCOPED_TRACE(reason);
    {
      auto p = Open();
      // The history is left unread on purpose: the queue holding it goes away with this program,
      // and the next program is expected to see nothing but the logout.
      Pair(*p);
    }  // the program exits
    Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});
    Must(*sim_, {{"cmd", "logout"}, {"reason", reason}});
    auto p = Open();
    ASSERT_TRUE(p->device->ID());
    // Counted after the wait for the disconnection, so the connection used for pairing is already
    // included and the check for `before + 1` allows exactly one new dial.
    auto before = Connections();
    ASSERT_FALSE(p->client->Connect());
    EXPECT_EQ(p->Next(), fmt::format("logged_out {} on_connect=true", reason));
    // After this line the connection thread has ended: nothing can dial again.
    EXPECT_EQ(p->log->WaitFor({"connection ended", "connection lost"}), "connection ended, not reconnecting");
    EXPECT_EQ(Connections(), before + 1);
    EXPECT_FALSE(p->device->ID()) << "the library deleted the device";
    // Only the client is destroyed, while the program and its queue live on. With no client left
    // to add events, an empty queue is final.
    p->client.reset();
    EXPECT_TRUE(p->events.Empty()) << "one logged-out event and nothing after it";
    // The program is closed before the next Open, so the restarted one has session.db to itself.
    p.reset();
    EXPECT_FALSE(Open()->device->ID()) << "a restart finds no device";
  }
}

TEST_F(SimIntegrationTest, ADroppedConnectionLosesAndDoublesNothing) {
  StartSim();
  auto p = Open();
  // The handler holds "M1" until the connection is gone, so its
  // acknowledgement cannot reach the service and M1 comes again.
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::atomic<bool> held = false;
  p->hook = [&](const Event& ev) {
    auto* m = std::get_if<events::Message>(&ev);
    // M1 can reach the client twice, but only its first arrival may block. The exchange returns
    // false just once; a second set_value on the same promise would throw.
    if (m != nullptr && m->info.id == "M1" && !held.exchange(true)) {
      inside.set_value();
      EXPECT_EQ(released.wait_for(testing::kSafetyNet), std::future_status::ready);
    }
  };
  Pair(*p);
  History(*p);
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "one"}, {"id", "M1"}});
  ASSERT_EQ(inside.get_future().wait_for(testing::kSafetyNet), std::future_status::ready);
  auto before = Connections();
  Must(*sim_, {{"cmd", "drop"}});
  // The count is one higher once the client has dialled again, so M2 goes out on the new
  // connection while the handler still holds M1 from the old one.
  Must(*sim_, {{"cmd", "wait"}, {"for", "connections"}, {"count", before + 1}});
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "two"}, {"id", "M2"}});
  release.set_value();
  std::vector<std::string> seen;
  // Four events suffice although the service sends M1 twice: the repeat must be swallowed. M1
  // stands before "disconnected" because the blocked handler queues it on release, ahead of the
  // events that piled up behind it.
  for (int i = 0; i < 4; ++i) seen.push_back(p->Next());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "message 15550100001@s.whatsapp.net M1 from 15550100001@s.whatsapp.net conversation: \"one\"",
                      "disconnected",
                      "connected",
                      "message 15550100001@s.whatsapp.net M2 from 15550100001@s.whatsapp.net conversation: \"two\"",
                  }));
  Must(*sim_, {{"cmd", "wait"}, {"for", "acked"}});
  // Nothing else is pending: the next event is the next thing the phone does.
  Must(*sim_, {{"cmd", "deliver"}, {"chat", kAna}, {"text", "three"}, {"id", "M3"}});
  EXPECT_EQ(p->Next(), "message 15550100001@s.whatsapp.net M3 from 15550100001@s.whatsapp.net conversation: \"three\"");
}

TEST_F(SimIntegrationTest, OfflineMessagesArriveAtTheNextConnection) {
  StartSim();
  auto p = Open();
  Pair(*p);
  History(*p);
  p->client->Disconnect();
  // Without this wait the first messages could still go to the old connection, and the test would
  // not cover offline delivery.
  Must(*sim_, {{"cmd", "wait"}, {"for", "disconnected"}});
  for (std::string id : {"O1", "O2", "O3"}) {
    Must(*sim_, {{"cmd", "deliver"}, {"chat", kGroup}, {"sender", kBen}, {"text", "sent at " + id}, {"id", id}});
  }
  ASSERT_FALSE(p->client->Connect());
  EXPECT_EQ(p->Next(), "connected");
  for (std::string id : {"O1", "O2", "O3"}) {
    // In a group the chat and the sender differ, so both are checked, along with the order of
    // sending.
    EXPECT_EQ(p->Next(), fmt::format("message 120363000000000001@g.us {} from 15550100002@s.whatsapp.net "
                                     "conversation: \"sent at {}\"",
                                     id, id));
  }
}

TEST_F(SimIntegrationTest, FullHistoryArrivesInChunksWithProgress) {
  // Bypasses the fixture's StartSim, which would add the small fixed scenario; here the chats are
  // generated and the chunk size is kept low to force splitting.
  sim_ = sim::testing::StartSim(
      {"--generate", "chats=12,messages=3000,seed=3", "--chunk-bytes", "16384", "--log-level", "warn"});
  ASSERT_TRUE(sim_);
  // Has to come before pairing: the last check finds full_sync on the linked device itself.
  SetFullHistory(true);
  auto p = Open();
  Pair(*p);
  // Collected in order; every type's chunks count from 1 and rise to 100.
  std::vector<std::string> types;
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> chunks;
  std::size_t messages = 0;
  std::size_t parsed = 0;
  for (;;) {
    auto ev = p->events.Take();
    // An assertion, not an expectation: a missing event has to leave the endless loop.
    ASSERT_TRUE(ev);
    auto* h = std::get_if<events::HistorySync>(&*ev);
    ASSERT_NE(h, nullptr) << Describe(*ev);
    std::string type = waproto::HistorySync::HistorySyncType_Name(h->data.sync_type());
    // Neighbouring chunks of one type add a single entry. A type that came back after another one
    // would be listed twice and fail the comparison below.
    if (types.empty() || types.back() != type) types.push_back(type);
    chunks[type].emplace_back(h->data.chunk_order(), h->data.progress());
    for (const auto& conv : h->data.conversations()) {
      auto chat = ParseJID(conv.id());
      ASSERT_TRUE(chat) << conv.id();
      for (const auto& m : conv.messages()) {
        ++messages;
        parsed += p->client->ParseWebMessage(*chat, m.message()).has_value();
      }
    }
    if (type == "FULL" && h->data.progress() == 100) break;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"INITIAL_BOOTSTRAP", "RECENT", "PUSH_NAME", "FULL"}));
  for (const auto& [type, list] : chunks) {
    // The first chunk must have order 1, the second 2, and so on. Progress may stand still but not
    // fall: 40, 40, 100 passes and 40, 30, 100 does not.
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].first, i + 1) << type;
      if (i > 0) {
        EXPECT_GE(list[i].second, list[i - 1].second) << type;
      }
    }
    EXPECT_EQ(list.back().second, 100u) << type;
  }
  // With a single FULL chunk the order and progress checks would prove nothing about splitting.
  EXPECT_GT(chunks["FULL"].size(), 1u);
  // The count runs over all types, so a message dropped, or sent under two types, would change the
  // sum.
  EXPECT_EQ(messages, 3000u);
  EXPECT_GT(parsed, 2500u) << "most history records parse as live messages (stubs need not)";
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}})["devices"][0]["full_sync"], true);
}

// Every chat action on the phone reaches the handler as its event.
TEST_F(SimIntegrationTest, EachPhoneActionRaisesItsEvent) {
  StartSim();
  auto p = Open();
  Pair(*p);
  History(*p);
  // The cases run in order against one program and build on each other: P1 must exist before P2
  // edits it and P3 revokes it. In `event`, %T marks the place of a time known only from the
  // simulator's reply.
  struct Case {
    const char* request;
    const char* event;
  } cases[] = {
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","message":{"image_message":{"caption":"look"}},
           "id":"P1","wrap":"view_once_v2"})",
       R"(message 15550100001@s.whatsapp.net P1 from 15550100001@s.whatsapp.net image_message { caption: "look" })"},
      {R"({"cmd":"edit","chat":"15550100001@s.whatsapp.net","target":"P1","text":"new","id":"P2","wrap":"edited"})",
       R"(message 15550100001@s.whatsapp.net P2 from 15550100001@s.whatsapp.net protocol_message { key { remote_jid: "15550100001@s.whatsapp.net" id: "P1" } type: MESSAGE_EDIT edited_message { conversation: "new" } timestamp_ms: %T })"},
      {R"({"cmd":"revoke","chat":"15550100001@s.whatsapp.net","target":"P1","id":"P3"})",
       R"(message 15550100001@s.whatsapp.net P3 from 15550100001@s.whatsapp.net protocol_message { key { remote_jid: "15550100001@s.whatsapp.net" id: "P1" } type: REVOKE timestamp_ms: %T })"},
      {R"({"cmd":"react","chat":"15550100001@s.whatsapp.net","target":"A2","emoji":"ok","id":"P4"})",
       R"(message 15550100001@s.whatsapp.net P4 from 15550100001@s.whatsapp.net reaction_message { key { remote_jid: "15550100001@s.whatsapp.net" from_me: true id: "A2" } text: "ok" sender_timestamp_ms: %T })"},
      {R"({"cmd":"deliver","chat":"15550100001@s.whatsapp.net","from_me":true,"text":"from the phone","id":"P5"})",
       R"(message 15550100001@s.whatsapp.net P5 from 15550100000@s.whatsapp.net conversation: "from the phone")"},
      {R"({"cmd":"archive","chat":"15550100001@s.whatsapp.net"})", "archive 15550100001@s.whatsapp.net"},
      {R"({"cmd":"mute","chat":"15550100001@s.whatsapp.net","end":1714640000})", "mute 15550100001@s.whatsapp.net"},
      {R"({"cmd":"mark_read","chat":"200000000000003@lid"})", "mark_chat_as_read 200000000000003@lid"},
      {R"({"cmd":"mark_unread","chat":"200000000000003@lid"})", "mark_chat_as_read 200000000000003@lid"},
      {R"({"cmd":"delete_for_me","chat":"120363000000000001@g.us","id":"G1"})",
       "delete_for_me 120363000000000001@g.us G1"},
      {R"({"cmd":"clear","chat":"15550100001@s.whatsapp.net"})", "clear_chat 15550100001@s.whatsapp.net"},
      {R"({"cmd":"delete_chat","chat":"200000000000003@lid"})", "delete_chat 200000000000003@lid"},
      {R"({"cmd":"rename_contact","jid":"15550100002@s.whatsapp.net","full_name":"Ben Brandt"})",
       "contact 15550100002@s.whatsapp.net"},
      {R"({"cmd":"rename_group","jid":"120363000000000001@g.us","name":"Crag crew"})",
       "group_info 120363000000000001@g.us Crag crew"},
      {R"({"cmd":"join_group","jid":"120363000000000002@g.us","name":"Book club"})",
       "joined_group 120363000000000002@g.us Book club"},
      {R"({"cmd":"push_name","jid":"200000000000003@lid","push_name":"Clo"})", "push_name 200000000000003@lid Clo"},
      {R"({"cmd":"receipt","chat":"15550100001@s.whatsapp.net","ids":["A2"]})",
       "receipt 15550100001@s.whatsapp.net read"},
      {R"({"cmd":"presence","from":"15550100001@s.whatsapp.net"})", "presence 15550100001@s.whatsapp.net"},
      {R"({"cmd":"typing","chat":"15550100001@s.whatsapp.net"})", "chat_presence 15550100001@s.whatsapp.net composing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    auto r = Must(*sim_, Json::parse(tc.request));
    std::string expected = tc.event;
    // A reply with timestamp_ms 1714640000000 turns "timestamp_ms: %T" into "timestamp_ms:
    // 1714640000000". Cases without the mark are compared as written.
    if (auto at = expected.find("%T"); at != std::string::npos) {
      expected.replace(at, 2, std::to_string(r["timestamp_ms"].get<std::int64_t>()));
    }
    // One event is taken per request, so a request that raised two would make the next case fail.
    EXPECT_EQ(p->Next(), expected);
  }
  // The details the program reads from app-state events.
  Must(*sim_, {{"cmd", "mute"}, {"chat", kAna}, {"end", 1714640000000}, {"time", "2024-05-02T08:00:00Z"}});
  auto ev = p->events.Take();
  ASSERT_TRUE(ev);
  auto* mute = std::get_if<events::Mute>(&*ev);
  ASSERT_NE(mute, nullptr);
  // Describe shows only the chat of a mute, so the action is read from the event itself. The end
  // time must come through as the same number that was sent.
  EXPECT_EQ(mute->action->ShortDebugString(), "muted: true mute_end_timestamp: 1714640000000");
  EXPECT_EQ(mute->timestamp, base::ParseRFC3339("2024-05-02T08:00:00Z"));
  Must(*sim_, {{"cmd", "clear"}, {"chat", kGroup}, {"last_message_time", 1700000000}});
  ev = p->events.Take();
  ASSERT_TRUE(ev);
  auto* clear = std::get_if<events::ClearChat>(&*ev);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->action->ShortDebugString(), "message_range { last_message_timestamp: 1700000000 }");
  Must(*sim_, {{"cmd", "rename_contact"}, {"jid", kChloeLid}, {"full_name", "Chloe Kato"}});
  EXPECT_EQ(p->Next(), "contact 200000000000003@lid");
  // The event carries no name in its description, so the new one is looked up in the store. Next
  // comes first, as the sign that the rename has been handled.
  auto chloe = p->device->Contacts().GetContact(base::Background(), *ParseJID(kChloeLid));
  ASSERT_TRUE(chloe);
  EXPECT_EQ(chloe->full_name, "Chloe Kato");
}

TEST_F(SimIntegrationTest, SendAndArchiveReachTheService) {
  StartSim();
  auto p = Open();
  Pair(*p);
  History(*p);
  waproto::Message text;
  text.set_conversation("on my way");
  auto sent = p->client->SendMessage(base::Background(), *ParseJID(kAna), text);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(sent->id.empty());
  // The id and time come from the result of the send, so the archive refers to the very message
  // just sent. The checks below find this id in the action's message range.
  waproto::MessageKey key;
  key.set_remote_jid(kAna);
  key.set_from_me(true);
  key.set_id(sent->id);
  ASSERT_FALSE(p->client->SendAppState(base::Background(), BuildArchive(*ParseJID(kAna), true, sent->timestamp, key)));
  auto info = p->client->GetGroupInfo(base::Background(), *ParseJID(kGroup));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "Climbing crew");

  auto entries = Must(*sim_, {{"cmd", "sent"}})["entries"];
  // Two entries for three calls: the group query leaves no trace here, only the message and the
  // archive do.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["kind"], "message");
  EXPECT_EQ(entries[0]["to"], kAna);
  EXPECT_EQ(entries[0]["id"], sent->id);
  EXPECT_EQ(entries[0]["text"], "on my way");
  EXPECT_EQ(entries[0]["timestamp_ms"], base::UnixMillis(sent->timestamp));
  EXPECT_EQ(entries[1]["kind"], "app_state");
  EXPECT_EQ(entries[1]["index"], Json::parse(R"(["archive","15550100001@s.whatsapp.net"])"));
  EXPECT_EQ(entries[1]["value"]["archive_chat_action"]["archived"], true);
  EXPECT_EQ(entries[1]["value"]["archive_chat_action"]["message_range"]["messages"][0]["key"]["id"], sent->id);
  // The last two checks look at the chat as the service now holds it, which shows that the
  // requests were applied and not just recorded.
  auto chat = Must(*sim_, {{"cmd", "chat"}, {"chat", kAna}});
  EXPECT_EQ(chat["archived"], true);
  EXPECT_EQ(chat["last"]["id"], sent->id);
}

TEST_F(SimIntegrationTest, LogoutByTheProgramAndByThePhone) {
  StartSim();
  auto p = Open();
  Pair(*p);
  History(*p);
  ASSERT_FALSE(p->client->Logout(base::Background()));
  EXPECT_FALSE(p->device->ID());
  EXPECT_EQ(Must(*sim_, {{"cmd", "devices"}})["devices"].size(), 0u);
  // The first entry is already the logout, so the client sent nothing the simulator records before
  // it.
  EXPECT_EQ(Must(*sim_, {{"cmd", "sent"}})["entries"][0]["kind"], "logout");
  // A second logout finds no linked device and must return this error instead of contacting the
  // service as before.
  EXPECT_TRUE(base::Is(p->client->Logout(base::Background()), ErrNotLoggedIn()));

  // Uses the same session.db, from which the logout has just deleted the device, so this program
  // pairs as a new one.
  auto q = Open();
  Pair(*q);
  History(*q);
  Must(*sim_, {{"cmd", "logout"}, {"reason", 401}});
  // The flag is false because the unlinking reached a live connection;
  // EveryUnlinkReasonLogsOutAtConnectOnce covers the case where it is true.
  EXPECT_EQ(q->Next(), "logged_out 401 on_connect=false");
  EXPECT_FALSE(q->device->ID());
}

// Endings the service decides stop reconnection; an unexpected drop does not.
TEST_F(SimIntegrationTest, BanReplacedStreamAndOutdatedClientEndReconnection) {
  StartSim();
  auto p = Open();
  Pair(*p);
  History(*p);
  auto connections = Connections();
  Must(*sim_, {{"cmd", "drop"}});
  // 5ms is the min_backoff given in Program, so this was the first wait after a loss.
  EXPECT_EQ(p->log->WaitFor({"connection lost, reconnecting"}), "connection lost, reconnecting in 5ms");
  // This test does not wait for the history to be acknowledged, so chunks may come again after a
  // reconnection. NextLive passes over them, where Next could return one.
  EXPECT_EQ(p->NextLive(), "disconnected");
  EXPECT_EQ(p->NextLive(), "connected");
  // The increment checks for exactly one reconnection and leaves `connections` as the baseline for
  // the first case below.
  EXPECT_EQ(Connections(), ++connections);

  struct Case {
    Json command;
    std::string event;
  } cases[] = {
      {{{"cmd", "ban"}, {"code", 101}, {"expire_seconds", 86399}}, "temporary_ban 101 86399s"},
      {{{"cmd", "replace"}}, "stream_replaced"},
      {{{"cmd", "outdated"}}, "client_outdated"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.event);
    Must(*sim_, tc.command);
    EXPECT_EQ(p->NextLive(), tc.event);
    // The client decided not to reconnect: after this line its connection
    // thread has ended, so no connection can follow.
    EXPECT_EQ(p->log->WaitFor({"connection ended", "connection lost"}), "connection ended, not reconnecting");
    EXPECT_FALSE(p->client->IsConnected());
    // Unchanged since before the command: the service's decision led to no new dial.
    EXPECT_EQ(Connections(), connections);
    // Undo and connect again by hand for the next case.
    Must(*sim_, {{"cmd", "unban"}});
    // Both undo commands run after each case, whichever ending it tested, so that the Connect
    // below is let in again.
    Must(*sim_, {{"cmd", "outdated"}, {"on", false}});
    ASSERT_FALSE(p->client->Connect());
    EXPECT_EQ(p->NextLive(), "connected");
    // The connection made by hand counts as well, so the baseline moves on before the next case.
    connections = Connections();
  }
}

TEST_F(SimIntegrationTest, APassingRefusalIsRetried) {
  StartSim();
  auto p = Open();
  Pair(*p);
  History(*p);
  p->client->Disconnect();
  Must(*sim_, {{"cmd", "refuse"}, {"code", 503}});
  // Connect returns no error even though the service refuses: the refusal comes later, as an
  // event.
  ASSERT_FALSE(p->client->Connect());
  EXPECT_EQ(p->Next(), "connect_failure 503 service unavailable");
  Must(*sim_, {{"cmd", "accept"}});
  // Refused attempts may repeat until the acceptance is seen; then the session comes up.
  auto ev = p->events.TakeUntil([](const Event& e) { return !std::holds_alternative<events::ConnectFailure>(e); });
  ASSERT_TRUE(ev);
  // Only refusals were skipped, so a "disconnected" or a logout before the session comes up would
  // fail here.
  EXPECT_EQ(Describe(*ev), "connected");
}

}  // namespace
}  // namespace ferrylink::whatsapp
