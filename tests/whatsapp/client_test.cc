// The client against a scripted service: the test thread plays the service
// frame by frame, so every step happens in a known order.
#include "whatsapp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/store/store.h"
#include "testing/bounded.h"
#include "tests/whatsapp/hostile_frames.h"
#include "tests/whatsapp/memory_container.h"
#include "tests/whatsapp/peer.h"
#include "whatsapp/companion.h"
#include "whatsapp/event_queue.h"
#include "whatsapp/net/parsed_size.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink::whatsapp {
namespace {

using testing::Describe;
using testing::Peer;
using testing::Queue;

// Fulfils its promise when destroyed: captured by a handler, it tells when
// the client let go of its handlers.
struct DestroySignal {
  std::promise<void> promise;
  ~DestroySignal() { promise.set_value(); }
};

// A handler that stops on the message with id `id` until the test opens the
// gate: a program's handler stuck writing to a reader that went away.
struct StuckHandler {
  std::string id;
  std::shared_ptr<Queue<bool>> entered = std::make_shared<Queue<bool>>();
  std::shared_ptr<Queue<bool>> gate = std::make_shared<Queue<bool>>();
  std::shared_ptr<DestroySignal> freed = std::make_shared<DestroySignal>();

  // The handler to add; it owns the last reference to `freed` once the
  // caller has taken the future.
  EventHandler Handler(Queue<std::string>& after) {
    return [id = id, entered = entered, gate = gate, freed = freed, &after](const Event& ev) {
      auto* m = std::get_if<events::Message>(&ev);
      if (m == nullptr) return;
      after.Put("stuck handler saw " + m->info.id);
      if (m->info.id != id) return;
      entered->Put(true);
      gate->Take();
      after.Put("stuck handler returned");
    };
  }
  std::future<void> Freed() {
    auto f = freed->promise.get_future();
    freed.reset();
    return f;
  }
};

using ferrylink::testing::ReadyWithin;
using ferrylink::testing::Settle;
using ferrylink::testing::StartDetached;

constexpr char kConnected[] = R"(connected { push_name: "Ann" })";

std::string MessageFrame(int seq, const char* id, const char* push_name = "Bob") {
  return fmt::format(R"(seq: {} event {{ message {{ info {{ chat: "15550000002@s.whatsapp.net"
      sender: "15550000002@s.whatsapp.net" id: "{}" timestamp_ms: 1700000000000 push_name: "{}" }}
      message {{ conversation: "hi" }} }} }})",
                     seq, id, push_name);
}

std::string Msg(const char* id) {
  return fmt::format(R"(message 15550000002@s.whatsapp.net {} from 15550000002@s.whatsapp.net conversation: "hi")", id);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::OpenMemoryContainer(db_, container_));
    device_ = container_->NewDevice();
  }

  // A paired device; `service_key` is the key it pinned (none: paired
  // before keys were pinned).
  void Pair(std::string service_key = "") {
    ASSERT_FALSE(device_->Save(ctx_, DeviceInfo{.id = JID{"15550000001", 7, "s.whatsapp.net"},
                                                .secret = testing::kPeerSecret,
                                                .identity = device_->Info().identity,
                                                .service_key = std::move(service_key)}));
  }

  ClientOptions Options() const {
    return ClientOptions{.server = peer_.address(),
                         .min_backoff = std::chrono::milliseconds(1),
                         .max_backoff = std::chrono::milliseconds(5),
                         // Short: the tests of stuck handlers wait it out.
                         .handler_wait = std::chrono::milliseconds(20)};
  }

  // A client on the peer, recording events and log lines.
  void Start() {
    client_ = NewClient(device_, log_, Options());
    client_->AddEventHandler([this](const Event& ev) { events_.Put(Describe(ev)); });
  }

  std::string NextEvent() { return events_.Take().value_or("<none>"); }

  // Accepts a connection of a paired device and brings the session up.
  std::unique_ptr<net::SecureConn> Session() {
    auto conn = peer_.Accept();
    Peer::Send(*conn, kConnected);
    EXPECT_EQ(NextEvent(), "connected");
    return conn;
  }

  base::Context ctx_;
  // For requests on helper threads: a failing test ends them instead of hanging.
  base::CancelableContext safe_ = base::WithTimeout(base::Background(), testing::kSafetyNet);
  std::unique_ptr<base::sqlite::DB> db_;
  std::unique_ptr<Container> container_;
  std::shared_ptr<Device> device_;
  Peer peer_;
  std::shared_ptr<testing::LogRecorder> log_ = std::make_shared<testing::LogRecorder>();
  Queue<std::string> events_;
  std::unique_ptr<net::SecureConn> client_conn_;  // the service's side of the client's connection, when kept here
  std::unique_ptr<Client> client_;                // last: destroyed before what it uses
};

TEST_F(ClientTest, HelloCarriesIdentityAndSettings) {
  Pair();
  SetOSInfo("Tallowmere", {0, 1, 0});
  SetFullHistory(true);
  Start();
  ASSERT_FALSE(client_->Connect());
  waproto::Hello hello;
  auto conn = peer_.Accept(&hello);
  SetFullHistory(false);
  waproto::Hello want = testing::Parse<waproto::Hello>(R"(device_jid: "15550000001:7@s.whatsapp.net"
      os_name: "Tallowmere" os_version_secondary: 1 require_full_sync: true)");
  want.set_identity_public_key(device_->Info().identity);
  EXPECT_EQ(hello.ShortDebugString(), want.ShortDebugString());
  Peer::Send(*conn, kConnected);
  EXPECT_EQ(NextEvent(), "connected");
  EXPECT_TRUE(client_->IsConnected());
}

// A paired device's connection counts only once the service has accepted
// the session: a caller that waits for IsConnected before a request (the
// logout) would otherwise send it into ErrNotConnected while the socket is
// already open.
TEST_F(ClientTest, APairedDeviceIsConnectedOnlyOnceItsSessionIsUp) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  auto conn = peer_.Accept();
  // A frame the client reads and passes over: once it is logged, the
  // connection is open on the client's side.
  Peer::Send(*conn, "");
  log_->WaitFor({"ignoring frame"});
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(base::Is(client_->Logout(ctx_), ErrNotConnected()));
  Peer::Send(*conn, kConnected);
  EXPECT_EQ(NextEvent(), "connected");
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(ClientTest, AcknowledgesOnlyAfterTheHandlersReturned) {
  Pair();
  Start();
  // A second handler that holds the event thread until the test lets it go.
  auto entered = std::make_shared<Queue<bool>>();
  auto gate = std::make_shared<Queue<bool>>();
  client_->AddEventHandler([entered, gate](const Event& ev) {
    if (!std::holds_alternative<events::Message>(ev)) return;
    entered->Put(true);
    gate->Take();
  });
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  ASSERT_TRUE(entered->Take());

  // While the handler runs, the client still answers requests; an early
  // acknowledgement would reach the service before this request does.
  std::jthread sender([&] {
    waproto::Message text;
    text.set_conversation("reply");
    auto sent = client_->SendMessage(safe_.ctx, JID{"15550000002", 0, "s.whatsapp.net"}, text);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->id, "S1");
    EXPECT_EQ(sent->timestamp, base::FromUnixMillis(1700000001000));
  });
  waproto::ClientFrame req = Peer::Read(*conn);
  ASSERT_TRUE(req.has_send_message()) << req.ShortDebugString();
  EXPECT_EQ(req.send_message().ShortDebugString(),
            R"(to: "15550000002@s.whatsapp.net" message { conversation: "reply" })");
  Peer::Send(*conn, fmt::format(R"(request_id: {} send_message {{ id: "S1" server_timestamp_ms: 1700000001000 }})",
                                req.request_id()));
  sender.join();

  gate->Put(true);
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(NextEvent(), Msg("M1"));
}

// With a sync before acknowledging, the events already received are handled
// one after another, synced once and acknowledged together; a failed sync
// holds the acknowledgement back until a later sync succeeds.
TEST_F(ClientTest, GroupedAcknowledgementsWaitForTheSync) {
  Pair();
  // What the event thread does, in order: deferrals, the handled messages'
  // ids, syncs.
  auto calls = std::make_shared<Queue<std::string>>();
  auto fail = std::make_shared<std::atomic<bool>>(false);
  ClientOptions opt = Options();
  opt.defer_syncs = [calls] { calls->Put("defer"); };
  opt.sync_before_ack = [calls, fail]() -> base::Error {
    calls->Put("sync");
    return *fail ? base::Error::New("disk full") : base::Error();
  };
  client_ = NewClient(device_, log_, opt);
  client_->AddEventHandler([this](const Event& ev) { events_.Put(Describe(ev)); });
  auto gate = std::make_shared<Queue<bool>>();
  client_->AddEventHandler([calls, gate](const Event& ev) {
    auto* m = std::get_if<events::Message>(&ev);
    if (m == nullptr) return;
    calls->Put(m->info.id);
    if (m->info.id == "M1") gate->Take();
  });
  auto expect_calls = [&](std::initializer_list<const char*> want) {
    for (const char* w : want) EXPECT_EQ(calls->Take().value_or("<none>"), w);
  };
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  expect_calls({"defer", "sync"});  // the connected event, synced before the thread waits

  // M2 and M3 queue up behind M1; the frame the client passes over after
  // them shows that they were read.
  Peer::Send(*conn, MessageFrame(1, "M1"));
  expect_calls({"defer", "M1"});
  Peer::Send(*conn, MessageFrame(2, "M2"));
  Peer::Send(*conn, MessageFrame(3, "M3"));
  Peer::Send(*conn, "");
  log_->WaitFor({"ignoring frame"});
  gate->Put(true);
  expect_calls({"M2", "M3", "sync"});
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 3 }");

  // A failed sync refuses what it covered: nothing is acknowledged, the
  // connection closes, and M4 comes again and is handled again.
  *fail = true;
  Peer::Send(*conn, MessageFrame(4, "M4"));
  expect_calls({"defer", "M4", "sync"});
  EXPECT_EQ(log_->WaitFor({"event refused"}),
            "event refused, not acknowledged: sync before acknowledging 1 events: disk full; "
            "reconnecting in 1ms to receive it again");
  std::vector<std::string> frames;
  EXPECT_TRUE(Peer::WaitClosed(*conn, &frames));
  EXPECT_EQ(frames, std::vector<std::string>{});
  *fail = false;
  for (std::string ev = NextEvent(); ev != "disconnected" && ev != "<none>";) ev = NextEvent();
  expect_calls({"defer", "sync"});  // the disconnected event
  conn = peer_.Accept();
  Peer::Send(*conn, kConnected);
  expect_calls({"defer", "sync"});
  Peer::Send(*conn, MessageFrame(4, "M4"));
  expect_calls({"defer", "M4", "sync"});
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 4 }");
}

// An event that a handler or the device's own stores could not keep is
// refused: neither it nor anything after it is acknowledged, the client
// reconnects after a backoff that doubles with every refusal in a row, and
// once the fault is gone every event arrives once, in order.
enum class Refuser { kHandler, kDeviceStore };
class RefusalTest : public ClientTest, public ::testing::WithParamInterface<Refuser> {};

TEST_P(RefusalTest, RefusedEventsComeAgainUntilTheyAreKept) {
  const Refuser by = GetParam();
  Pair();
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto reported = std::make_shared<Queue<std::string>>();
  ClientOptions opt = Options();
  opt.max_refused_backoff = std::chrono::milliseconds(4);
  opt.on_refused = [reported](const base::Error& err) { reported->Put(err.message()); };
  client_ = NewClient(device_, log_, opt);
  if (by == Refuser::kHandler) {
    // First, so that the recording handler sees only what was kept.
    client_->AddEventHandler([failing](const Event& ev) -> base::Error {
      if (*failing && std::holds_alternative<events::Message>(ev)) return base::Error::New("disk full");
      return {};
    });
  }
  client_->AddEventHandler([this](const Event& ev) { events_.Put(Describe(ev)); });
  auto set_fault = [&](bool on) {
    *failing = on;
    if (by != Refuser::kDeviceStore) return;
    // The sender's push name is the device's first write for a message
    // (each message below brings a new one).
    const char* sql =
        on ? "CREATE TRIGGER refuse BEFORE INSERT ON wa_contacts BEGIN SELECT RAISE(ABORT, 'disk full'); END"
           : "DROP TRIGGER refuse";
    auto r = db_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << r.error().message();
  };
  const std::string cause = by == Refuser::kHandler ? "disk full" : "store push name: put push names: disk full";
  auto refused = [&](const char* wait) {
    EXPECT_EQ(log_->WaitFor({"event refused"}),
              fmt::format("event refused, not acknowledged: {}; reconnecting in {} to receive it again", cause, wait));
    std::vector<std::string> frames;
    EXPECT_TRUE(Peer::WaitClosed(*client_conn_, &frames));
    EXPECT_EQ(frames, std::vector<std::string>{}) << "nothing acknowledged";
    EXPECT_EQ(NextEvent(), "disconnected");
    if (by == Refuser::kDeviceStore) {
      EXPECT_EQ(reported->Take().value_or("<none>"), cause);
    }
  };

  ASSERT_FALSE(client_->Connect());
  client_conn_ = Session();
  Peer::Send(*client_conn_, MessageFrame(1, "M1", "M1"));
  EXPECT_EQ(Peer::Read(*client_conn_).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(NextEvent(), Msg("M1"));

  set_fault(true);
  for (const char* wait : {"1ms", "2ms", "4ms", "4ms"}) {
    Peer::Send(*client_conn_, MessageFrame(2, "M2", "M2"));
    Peer::Send(*client_conn_, MessageFrame(3, "M3", "M3"));
    refused(wait);
    client_conn_ = Session();
  }

  set_fault(false);
  Peer::Send(*client_conn_, MessageFrame(2, "M2", "M2"));
  Peer::Send(*client_conn_, MessageFrame(3, "M3", "M3"));
  EXPECT_EQ(Peer::Read(*client_conn_).ShortDebugString(), "ack { seq: 2 }");
  EXPECT_EQ(Peer::Read(*client_conn_).ShortDebugString(), "ack { seq: 3 }");
  EXPECT_EQ(NextEvent(), Msg("M2"));
  EXPECT_EQ(NextEvent(), Msg("M3"));

  // A kept event starts the backoff again.
  set_fault(true);
  Peer::Send(*client_conn_, MessageFrame(4, "M4", "M4"));
  refused("1ms");
}

INSTANTIATE_TEST_SUITE_P(Refusers, RefusalTest, ::testing::Values(Refuser::kHandler, Refuser::kDeviceStore),
                         [](const auto& info) { return info.param == Refuser::kHandler ? "Handler" : "DeviceStore"; });

TEST_F(ClientTest, RequestsAreAnsweredBehindABacklogOfEvents) {
  Pair();
  Start();
  // Holds the event thread on the first message, so that the events behind
  // it pile up beyond what the client queues while nobody waits for a reply.
  auto entered = std::make_shared<Queue<bool>>();
  auto gate = std::make_shared<Queue<bool>>();
  client_->AddEventHandler([entered, gate](const Event& ev) {
    auto* m = std::get_if<events::Message>(&ev);
    if (!m || m->info.id != "M1") return;
    entered->Put(true);
    gate->Take();
  });
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  constexpr int kBacklog = 300;
  for (int seq = 1; seq <= kBacklog; ++seq) Peer::Send(*conn, MessageFrame(seq, fmt::format("M{}", seq).c_str()));
  ASSERT_TRUE(entered->Take());

  // The response comes after the whole backlog; the client reads on to it
  // while the handler still holds the first event.
  std::jthread asker([&] {
    auto info = client_->GetGroupInfo(safe_.ctx, JID{"120363000000000001", 0, "g.us"});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "Family");
  });
  waproto::ClientFrame req = Peer::Read(*conn);
  ASSERT_TRUE(req.has_group_info()) << req.ShortDebugString();
  Peer::Send(*conn, fmt::format(R"(request_id: {} group_info {{ name: "Family" }})", req.request_id()));
  asker.join();

  // Nothing of the backlog was lost.
  gate->Put(true);
  for (int seq = 1; seq <= kBacklog; ++seq) {
    ASSERT_EQ(Peer::Read(*conn).ShortDebugString(), fmt::format("ack {{ seq: {} }}", seq));
  }
}

TEST_F(ClientTest, AHandlersRequestFailsOnceTheBacklogFillsTheQueue) {
  Pair();
  Start();
  // The handler of the first message asks for a group's name; the service
  // answers only behind more events than the queue and its request reserve
  // take, which the client reads only once that handler returns. The
  // request fails at once instead of waiting for its token.
  const JID group{"120363000000000001", 0, "g.us"};
  auto gate = std::make_shared<Queue<bool>>();
  auto result = std::make_shared<Queue<std::string>>();
  client_->AddEventHandler([this, group, gate, result](const Event& ev) {
    auto* m = std::get_if<events::Message>(&ev);
    if (!m || m->info.id != "M1") return;
    gate->Take();
    auto info = client_->GetGroupInfo(safe_.ctx, group);
    result->Put(info ? "answered" : info.error().message());
  });
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  constexpr int kBacklog = 3 * EventQueue::kMaxEvents;
  // On a thread of its own: the client stops reading, and the socket's
  // buffers may not take the whole backlog.
  std::jthread sender([&] {
    for (int seq = 1; seq <= kBacklog; ++seq) Peer::Send(*conn, MessageFrame(seq, fmt::format("M{}", seq).c_str()));
  });
  gate->Put(true);
  EXPECT_EQ(result->Take().value_or("<none>"), "group info: event backlog full");

  // The backlog is then handled in full, in order.
  ASSERT_TRUE(Peer::Read(*conn).has_group_info());
  for (int seq = 1; seq <= kBacklog; ++seq) {
    ASSERT_EQ(Peer::Read(*conn).ShortDebugString(), fmt::format("ack {{ seq: {} }}", seq));
  }
}

TEST_F(ClientTest, ReconnectsAfterADropWithoutRepeatingEvents) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  {
    auto conn = Session();
    Peer::Send(*conn, MessageFrame(1, "M1"));
    EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  }  // the service drops the connection
  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(NextEvent(), "disconnected");
  EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection lost, reconnecting in 1ms");

  // The service lost the acknowledgement and sends M1 again, then M2.
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  Peer::Send(*conn, MessageFrame(2, "M2"));
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 2 }");
  EXPECT_EQ(NextEvent(), Msg("M2"));
}

TEST_F(ClientTest, EndingsStopReconnection) {
  struct Case {
    bool session;  // the session is up when the frame comes
    const char* frame;
    const char* event;
    bool deleted;  // the device is gone afterwards
  } cases[] = {
      {true, R"(seq: 1 event { temporary_ban { code: 101 expire_seconds: 3600 } })", "temporary_ban 101 3600s", false},
      {true, R"(seq: 1 event { stream_replaced { } })", "stream_replaced", false},
      {true, R"(seq: 1 event { client_outdated { } })", "client_outdated", false},
      {true, R"(event { logged_out { reason: 401 } })", "logged_out 401 on_connect=false", true},
      {true, R"(event { logged_out { reason: 999 } })", "logged_out 999 on_connect=false", true},
      // In place of Connected: unlinked while away, with any reason.
      {false, R"(event { logged_out { reason: 409 on_connect: true } })", "logged_out 409 on_connect=true", true},
      {false, R"(event { logged_out { reason: 405 on_connect: true } })", "logged_out 405 on_connect=true", true},
      {false, R"(event { logged_out { reason: 499 } })", "logged_out 499 on_connect=true", true},
      // Refusals that mean the device is no longer linked.
      {false, R"(connect_failure { reason: 401 })", "logged_out 401 on_connect=true", true},
      {false, R"(connect_failure { reason: 402 })", "logged_out 402 on_connect=true", true},
      {false, R"(connect_failure { reason: 403 })", "logged_out 403 on_connect=true", true},
      {false, R"(connect_failure { reason: 406 })", "logged_out 406 on_connect=true", true},
      {false, R"(connect_failure { reason: 409 })", "logged_out 409 on_connect=true", true},
      {false, R"(connect_failure { reason: 413 })", "logged_out 413 on_connect=true", true},
      {false, R"(connect_failure { reason: 414 })", "logged_out 414 on_connect=true", true},
      {false, R"(connect_failure { reason: 405 })", "client_outdated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    Pair();
    Start();
    ASSERT_FALSE(client_->Connect());
    auto conn = peer_.Accept();
    if (c.session) {
      Peer::Send(*conn, kConnected);
      EXPECT_EQ(NextEvent(), "connected");
    }
    Peer::Send(*conn, c.frame);
    EXPECT_EQ(NextEvent(), c.event);
    EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection ended, not reconnecting");
    EXPECT_TRUE(Peer::WaitClosed(*conn));
    EXPECT_EQ(device_->ID().has_value(), !c.deleted);
    EXPECT_EQ((*container_->GetFirstDevice(ctx_))->ID().has_value(), !c.deleted);
    EXPECT_FALSE(client_->IsConnected());
    client_.reset();
  }
}

// Something else listens on the service's address while the service is
// away. Whatever it does, it receives nothing that lets it act as the
// device, and nothing it says reaches the session: the client logs it,
// backs off as after a failed connection and tries again, and the real
// service finds the device as it was.
TEST_F(ClientTest, AnImpostorOnTheAddressLearnsNothingAndChangesNothing) {
  const net::KeyPair impostor_key = net::KeyPair::Generate();
  // Reads what the client sends until it closes (or resets the
  // connection, closing with the impostor's bytes unread).
  auto read_rest = [](net::Conn& c, std::string& received) {
    std::string body;
    while (!c.ReadBody(body, net::kMaxFrameSize)) received += body;
  };
  struct Impostor {
    const char* name;
    // Plays one connection; appends everything the client sent to `received`.
    std::function<void(std::unique_ptr<net::Conn>, std::string& received)> play;
  } impostors[] = {
      {"closes after the first message",
       [](std::unique_ptr<net::Conn> c, std::string& received) {
         std::string body;
         EXPECT_FALSE(c->ReadBody(body, net::kMaxFrameSize));
         received += body;
       }},
      {"answers garbage",
       [&](std::unique_ptr<net::Conn> c, std::string& received) {
         std::string body;
         EXPECT_FALSE(c->ReadBody(body, net::kMaxFrameSize));
         received += body;
         EXPECT_FALSE(c->WriteAll(std::string("\0\0\0\x40", 4) + std::string(64, 'x')));
         read_rest(*c, received);
       }},
      {"sends a logged-out ending in the clear",
       [&](std::unique_ptr<net::Conn> c, std::string& received) {
         std::string body;
         EXPECT_FALSE(c->ReadBody(body, net::kMaxFrameSize));
         received += body;
         EXPECT_FALSE(c->WriteFrame(
             testing::Parse<waproto::ServerFrame>("event { logged_out { reason: 401 on_connect: true } }")));
         EXPECT_FALSE(c->WriteFrame(testing::Parse<waproto::ServerFrame>("connected {}")));
         read_rest(*c, received);
       }},
      // Only the bytes after its handshake are recorded here; the first
      // message is the one the impostors above read whole.
      {"runs the handshake with a key of its own",
       [&](std::unique_ptr<net::Conn> c, std::string& received) {
         net::SecureConn s(std::move(c));
         // Against a pinned key its side fails, and it closes; otherwise it
         // ends the session as soon as it can.
         if (s.Accept({.key = impostor_key, .secret_of = [](const std::string&) { return "a guess"; }})) return;
         (void)s.WriteFrame(testing::Parse<waproto::ServerFrame>("event { logged_out { reason: 401 } }"));
         read_rest(s.raw(), received);
       }},
  };
  const std::string failed = fmt::format("service at {} failed to prove its identity: ", peer_.address().String());
  for (bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned key" : "no pinned key yet");
    Pair(pinned ? peer_.public_key() : "");
    Start();
    ASSERT_FALSE(client_->Connect());
    std::vector<std::string> waits;
    for (const auto& impostor : impostors) {
      SCOPED_TRACE(impostor.name);
      std::string received;
      impostor.play(peer_.AcceptRaw(), received);
      EXPECT_EQ(received.find(testing::kPeerSecret), std::string::npos) << "the secret went to the impostor";
      EXPECT_TRUE(log_->WaitFor({"service at"}).starts_with(failed));
      waits.push_back(log_->WaitFor({"connection lost"}));
    }
    EXPECT_EQ(waits, (std::vector<std::string>{
                         "connection lost, reconnecting in 1ms", "connection lost, reconnecting in 2ms",
                         "connection lost, reconnecting in 4ms", "connection lost, reconnecting in 5ms"}));
    // The real service: the device is as it was, and the first event the
    // handlers see is this connection.
    auto conn = Session();
    EXPECT_TRUE(events_.Empty());
    EXPECT_EQ(device_->ID(), (JID{"15550000001", 7, "s.whatsapp.net"}));
    auto stored = container_->GetFirstDevice(ctx_);
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)->ID());
    // A session paired before keys were pinned pins the key of the service
    // that proved the secret.
    EXPECT_EQ((*stored)->Info().service_key, peer_.public_key());
    client_.reset();
  }
}

TEST_F(ClientTest, PassingConnectFailureReconnects) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  {
    auto conn = peer_.Accept();
    Peer::Send(*conn, R"(connect_failure { reason: 503 message: "service unavailable" })");
  }
  EXPECT_EQ(NextEvent(), "connect_failure 503 service unavailable");
  EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection lost, reconnecting in 1ms");
  Session();
  EXPECT_TRUE(device_->ID());
}

// What the client reports of its connection's course: each attempt, and
// each wait before the next with its time and whether a session was lost;
// nothing once an ending stops it.
TEST_F(ClientTest, ReportsAttemptsAndRetries) {
  Pair();
  Queue<std::string> reports;
  ClientOptions opt = Options();
  opt.on_connecting = [&reports](std::optional<base::Instant> retryAt, bool lost) {
    if (!retryAt) {
      reports.Put("attempt");
    } else {
      // The wait is at most max_backoff (5 ms) from now.
      const bool soon = *retryAt <= base::Now() + std::chrono::seconds(1);
      reports.Put(std::string(lost ? "lost" : "failed") + (soon ? ", retry soon" : ", retry late"));
    }
  };
  client_ = NewClient(device_, log_, opt);
  client_->AddEventHandler([this](const Event& ev) { events_.Put(Describe(ev)); });
  ASSERT_FALSE(client_->Connect());
  EXPECT_EQ(reports.Take(), "attempt");
  Session().reset();  // up, then dropped by the service
  EXPECT_EQ(NextEvent(), "disconnected");
  EXPECT_EQ(reports.Take(), "lost, retry soon");
  EXPECT_EQ(reports.Take(), "attempt");
  {
    auto conn = peer_.Accept();
    Peer::Send(*conn, R"(connect_failure { reason: 503 message: "service unavailable" })");
  }
  EXPECT_EQ(NextEvent(), "connect_failure 503 service unavailable");
  EXPECT_EQ(reports.Take(), "failed, retry soon");
  EXPECT_EQ(reports.Take(), "attempt");
  auto conn = Session();
  Peer::Send(*conn, R"(seq: 1 event { stream_replaced { } })");
  EXPECT_EQ(NextEvent(), "stream_replaced");
  EXPECT_EQ(log_->WaitFor({"connection ended"}), "connection ended, not reconnecting");
  EXPECT_TRUE(reports.Empty());
}

TEST_F(ClientTest, BadFramesEndTheConnectionNotTheProcess) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  struct Case {
    std::string bytes;
    bool sealed;       // written as a frame of the channel (length, then message), else as they are
    bool close_write;  // the service stops sending after the bytes
    const char* log;
  } cases[] = {
      {std::string("\0\0\0\3\xff\xff\xff", 7), true, false, "read frame: malformed frame; closing the connection"},
      {std::string("\0\0\0\3\xff\xff\xff", 7), false, false,
       "read frame: frame failed authentication; closing the connection"},
      {std::string("\0\0\0\x14", 4) + std::string(20, '\x5a'), false, false,
       "read frame: frame failed authentication; closing the connection"},
      {std::string("\x7f\0\0\0", 4), false, false,
       "read frame: frame too large: 2130706432 bytes; closing the connection"},
      // The limit is on the message; its seal adds 16 bytes.
      {std::string("\x01\0\0\x11", 4), false, false,
       "read frame: frame too large: 16777233 bytes; closing the connection"},
      {std::string("\0\0\0\x0a\x3a\x00", 6), false, true,
       "read frame: read: unexpected end of stream; closing the connection"},
      {testing::EmptyConversationsFrame(net::kMaxParsedSize / 64), true, false,
       "read frame: frame too large once parsed: more than 67108864 bytes; closing the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    auto conn = Session();
    ASSERT_FALSE(c.sealed ? conn->WriteEncoded(c.bytes) : conn->raw().WriteAll(c.bytes));
    if (c.close_write) conn->CloseWrite();
    EXPECT_EQ(log_->WaitFor({"read frame"}), c.log);
    EXPECT_TRUE(Peer::WaitClosed(*conn));
    EXPECT_EQ(NextEvent(), "disconnected");
  }
  // The client still works on the next connection.
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  EXPECT_EQ(NextEvent(), Msg("M1"));
}

TEST_F(ClientTest, UnreadableEventsAreAcknowledgedAndSkipped) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, R"(seq: 1 event { app_state { index: "pin" index: "1@g.us" } })");
  Peer::Send(*conn, R"(seq: 2 event { group_info { jid: "nobody" } })");
  Peer::Send(*conn, R"(seq: 3 event { receipt { chat: "1@g.us" type: "read" } })");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 2 }");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 3 }");
  EXPECT_EQ(NextEvent(), "receipt 1@g.us read");
}

TEST_F(ClientTest, FullSyncAppStateIsFiledAndRaisedOnlyWhenAsked) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  const char* contact = R"(seq: {} event {{ app_state {{ index: "contact" index: "15550000002@s.whatsapp.net"
      value {{ contact_action {{ full_name: "{}" }} }} full_sync: true }} }})";
  Peer::Send(*conn, fmt::format(fmt::runtime(contact), 1, "Bob Stone"));
  Peer::Send(*conn, MessageFrame(2, "M1"));
  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(device_->Contacts().GetContact(ctx_, *ParseJID("15550000002@s.whatsapp.net"))->full_name, "Bob Stone");

  client_->SetEmitAppStateEventsOnFullSync(true);
  Peer::Send(*conn, fmt::format(fmt::runtime(contact), 3, "Robert Stone"));
  EXPECT_EQ(NextEvent(), "contact 15550000002@s.whatsapp.net");
}

// The address book of a newly linked device comes as a run of contact
// changes; a run already queued is stored at once and each change is still
// raised and acknowledged on its own, in order.
TEST_F(ClientTest, QueuedRunOfContactChangesIsStoredRaisedAndAcknowledged) {
  Pair();
  Start();
  client_->SetEmitAppStateEventsOnFullSync(true);
  auto entered = std::make_shared<Queue<bool>>();
  auto gate = std::make_shared<Queue<bool>>();
  client_->AddEventHandler([entered, gate](const Event& ev) {
    if (!std::holds_alternative<events::Message>(ev)) return;
    entered->Put(true);
    gate->Take();
  });
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  ASSERT_TRUE(entered->Take());
  const char* contact = R"(seq: {} event {{ app_state {{ index: "contact" index: "{}"
      value {{ contact_action {{ first_name: "{}" full_name: "{}" {} }} }} full_sync: true }} }})";
  Peer::Send(*conn, fmt::format(fmt::runtime(contact), 2, "15550000002@s.whatsapp.net", "Bob", "Bob Stone",
                                R"(lid_jid: "200000000000002@lid")"));
  Peer::Send(*conn, fmt::format(fmt::runtime(contact), 3, "15550000003@s.whatsapp.net", "", "Cleo Hart", ""));
  Peer::Send(*conn, fmt::format(fmt::runtime(contact), 4, "200000000000004@lid", "Dan", "Dan Ito", ""));
  Peer::Send(*conn, MessageFrame(5, "M5"));

  // A response read after the four frames shows they are all queued behind
  // the held message.
  std::jthread asker([&] {
    auto info = client_->GetGroupInfo(safe_.ctx, JID{"120363000000000001", 0, "g.us"});
    ASSERT_TRUE(info) << info.error().message();
  });
  waproto::ClientFrame req = Peer::Read(*conn);
  ASSERT_TRUE(req.has_group_info()) << req.ShortDebugString();
  Peer::Send(*conn, fmt::format(R"(request_id: {} group_info {{ name: "Family" }})", req.request_id()));
  asker.join();

  gate->Put(true);
  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(NextEvent(), "contact 15550000002@s.whatsapp.net");
  EXPECT_EQ(NextEvent(), "contact 15550000003@s.whatsapp.net");
  EXPECT_EQ(NextEvent(), "contact 200000000000004@lid");
  ASSERT_TRUE(entered->Take());
  gate->Put(true);
  EXPECT_EQ(NextEvent(), Msg("M5"));
  for (int seq = 1; seq <= 5; ++seq) {
    ASSERT_EQ(Peer::Read(*conn).ShortDebugString(), fmt::format("ack {{ seq: {} }}", seq));
  }
  // The address-book names (the messages' sender brings a push name too).
  auto names_of = [&](const char* jid) {
    auto c = device_->Contacts().GetContact(ctx_, *ParseJID(jid));
    return c->first_name + "|" + c->full_name;
  };
  EXPECT_EQ(names_of("15550000002@s.whatsapp.net"), "Bob|Bob Stone");
  EXPECT_EQ(names_of("15550000003@s.whatsapp.net"), "|Cleo Hart");
  EXPECT_EQ(names_of("200000000000004@lid"), "Dan|Dan Ito");
  EXPECT_EQ(device_->LIDs().GetPNForLID(ctx_, *ParseJID("200000000000002@lid"))->String(),
            "15550000002@s.whatsapp.net");
}

TEST_F(ClientTest, RequestsEndWithTheTokenOrTheAnswer) {
  Pair();
  Start();
  const JID group{"120363000000000001", 0, "g.us"};
  EXPECT_TRUE(base::Is(client_->GetGroupInfo(ctx_, group).error(), ErrNotConnected()));
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();

  // The caller gives up; the answer that comes later is dropped.
  auto [token, cancel] = base::WithCancel(safe_.ctx);
  std::jthread asker([&, token = token] {
    auto info = client_->GetGroupInfo(token, group);
    ASSERT_FALSE(info);
    EXPECT_TRUE(base::Is(info.error(), base::Canceled())) << info.error().message();
  });
  waproto::ClientFrame first = Peer::Read(*conn);
  EXPECT_EQ(first.group_info().jid(), "120363000000000001@g.us");
  cancel();
  asker.join();
  Peer::Send(*conn, fmt::format(R"(request_id: {} group_info {{ name: "late" }})", first.request_id()));

  std::jthread answered([&] {
    auto info = client_->GetGroupInfo(safe_.ctx, group);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "Family");
    ASSERT_EQ(info->participants.size(), 1u);
    EXPECT_EQ(info->participants[0].String(), "15550000002@s.whatsapp.net");
  });
  waproto::ClientFrame second = Peer::Read(*conn);
  EXPECT_NE(second.request_id(), first.request_id());
  Peer::Send(*conn, fmt::format(R"(request_id: {} group_info {{ jid: "120363000000000001@g.us" name: "Family"
      participants: "15550000002@s.whatsapp.net" }})",
                                second.request_id()));
  answered.join();

  std::jthread refused([&] {
    EXPECT_EQ(client_->SendAppState(safe_.ctx, waproto::AppStatePatch()).message(),
              "send app state: service refused the request: 404 chat not found");
  });
  waproto::ClientFrame third = Peer::Read(*conn);
  EXPECT_TRUE(third.has_app_state_patch());
  Peer::Send(*conn, fmt::format(R"(request_id: {} error {{ code: 404 text: "chat not found" }})", third.request_id()));
  refused.join();

  // A connection lost while waiting fails the request.
  std::jthread dropped([&] {
    auto info = client_->GetGroupInfo(safe_.ctx, group);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "group info: connection closed before the response");
  });
  Peer::Read(*conn);
  conn.reset();
  dropped.join();
}

TEST_F(ClientTest, LogoutTellsTheServiceAndDeletesTheDevice) {
  Start();
  EXPECT_TRUE(base::Is(client_->Logout(ctx_), ErrNotLoggedIn()));
  client_.reset();

  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  std::jthread service([&] {
    waproto::ClientFrame req = Peer::Read(*conn);
    EXPECT_TRUE(req.has_logout()) << req.ShortDebugString();
    Peer::Send(*conn, fmt::format("request_id: {} ok {{ }}", req.request_id()));
    EXPECT_TRUE(Peer::WaitClosed(*conn));
  });
  EXPECT_FALSE(client_->Logout(safe_.ctx));
  service.join();
  EXPECT_FALSE(device_->ID());
  EXPECT_FALSE((*container_->GetFirstDevice(ctx_))->ID());
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(log_->WaitFor({"connection lost", "connection ended"}), "connection ended, not reconnecting");
}

TEST_F(ClientTest, DisconnectStopsAndConnectStartsAgain) {
  Pair();
  Start();
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  client_->Disconnect();
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_TRUE(Peer::WaitClosed(*conn));
  ASSERT_FALSE(client_->Connect());
  // The next event is "connected": none was raised for the disconnection asked for.
  Session();
}

// Calls that would wait for the handler they come from are refused with an
// error record instead of hanging the event thread.
TEST_F(ClientTest, AHandlerCannotChangeTheHandlers) {
  Pair();
  Start();
  client_->AddEventHandler([this](const Event& ev) {
    if (!std::holds_alternative<events::Message>(ev)) return;
    client_->AddEventHandler([this](const Event&) { events_.Put("added from a handler"); });
    client_->RemoveEventHandlers();
  });
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  Peer::Send(*conn, MessageFrame(2, "M2"));
  EXPECT_EQ(log_->WaitFor({"AddEventHandler", "RemoveEventHandlers"}),
            "AddEventHandler called from an event handler; ignored");
  EXPECT_EQ(log_->WaitFor({"AddEventHandler", "RemoveEventHandlers"}),
            "RemoveEventHandlers called from an event handler; ignored");
  // Both handlers stay, and none was added.
  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(NextEvent(), Msg("M2"));
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 2 }");
  EXPECT_TRUE(events_.Empty());
}

// A handler may hold the last reference to its client: the client closes
// on its own event thread, and the handler goes on safely after that.
TEST_F(ClientTest, AHandlerMayDropTheLastReference) {
  Pair();
  auto signal = std::make_shared<DestroySignal>();
  auto freed = signal->promise.get_future();
  std::unique_ptr<Client> owner = NewClient(device_, log_, Options());
  Client& client = *owner;
  client.AddEventHandler([this, &owner, signal](const Event& ev) {
    if (!std::holds_alternative<events::Message>(ev)) return;
    owner.reset();
    events_.Put("released");
  });
  signal.reset();
  ASSERT_FALSE(client.Connect());
  auto conn = peer_.Accept();
  Peer::Send(*conn, kConnected);
  Peer::Send(*conn, MessageFrame(1, "M1"));
  EXPECT_EQ(NextEvent(), "released");
  // Closed before the acknowledgement: the service sends M1 again next time.
  waproto::ClientFrame f;
  EXPECT_TRUE(base::Is(conn->ReadFrame(f), base::EndOfInput())) << f.ShortDebugString();
  EXPECT_EQ(freed.wait_for(testing::kSafetyNet), std::future_status::ready) << "the client was never released";
}

// A stuck handler: Disconnect gives up on it after the bound, and the
// client works again once it has returned.
TEST_F(ClientTest, DisconnectGivesUpOnAStuckHandler) {
  Pair();
  Start();
  StuckHandler stuck{.id = "M1"};
  client_->AddEventHandler(stuck.Handler(events_));
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  ASSERT_TRUE(stuck.entered->Take());
  auto disconnected = StartDetached([this] { client_->Disconnect(); });
  bool returned = ReadyWithin(disconnected, testing::kSafetyNet, "Disconnect");
  EXPECT_EQ(log_->WaitFor({"disconnect:"}),
            "disconnect: an event handler is still running after 20ms; not waiting for it");
  EXPECT_FALSE(client_->IsConnected());
  waproto::ClientFrame f;
  EXPECT_TRUE(base::Is(conn->ReadFrame(f), base::EndOfInput())) << f.ShortDebugString();
  stuck.gate->Put(true);
  Settle(disconnected, testing::kSafetyNet, "Disconnect after the handler returned");
  if (!returned) return;

  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(NextEvent(), "stuck handler saw M1");
  EXPECT_EQ(NextEvent(), "stuck handler returned");
  // Now it waits for the event's end, so nothing of it reaches the next connection.
  client_->Disconnect();
  ASSERT_FALSE(client_->Connect());
  conn = Session();
  // M1 was never acknowledged and comes again; it was handled, so it is
  // only acknowledged now.
  Peer::Send(*conn, MessageFrame(1, "M1"));
  Peer::Send(*conn, MessageFrame(2, "M2"));
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 2 }");
  EXPECT_EQ(NextEvent(), Msg("M2"));
  EXPECT_EQ(NextEvent(), "stuck handler saw M2");
}

// A stuck handler: RemoveEventHandlers gives up on it after the bound, and
// no removed handler sees a later event.
TEST_F(ClientTest, RemoveEventHandlersGivesUpOnAStuckHandler) {
  Pair();
  Start();
  StuckHandler stuck{.id = "M1"};
  client_->AddEventHandler(stuck.Handler(events_));
  auto freed = stuck.Freed();
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  ASSERT_TRUE(stuck.entered->Take());
  auto removed = StartDetached([this] { client_->RemoveEventHandlers(); });
  (void)ReadyWithin(removed, testing::kSafetyNet, "RemoveEventHandlers");
  EXPECT_EQ(log_->WaitFor({"remove event handlers:"}),
            "remove event handlers: an event handler is still running after 20ms; not waiting for it");
  Peer::Send(*conn, MessageFrame(2, "M2"));
  stuck.gate->Put(true);
  Settle(removed, testing::kSafetyNet, "RemoveEventHandlers after the handler returned");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 1 }");
  EXPECT_EQ(Peer::Read(*conn).ShortDebugString(), "ack { seq: 2 }");
  EXPECT_EQ(freed.wait_for(testing::kSafetyNet), std::future_status::ready) << "removed handlers are released";
  // Acknowledged after its handlers: by now M2 met none.
  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(NextEvent(), "stuck handler saw M1");
  EXPECT_EQ(NextEvent(), "stuck handler returned");
  EXPECT_TRUE(events_.Empty());
}

// A stuck handler: the destructor gives up on it after the bound; the
// handler returns later into a client that is gone, which then ends.
TEST_F(ClientTest, DestructionGivesUpOnAStuckHandler) {
  Pair();
  Start();
  StuckHandler stuck{.id = "M1"};
  client_->AddEventHandler(stuck.Handler(events_));
  auto freed = stuck.Freed();
  ASSERT_FALSE(client_->Connect());
  auto conn = Session();
  Peer::Send(*conn, MessageFrame(1, "M1"));
  ASSERT_TRUE(stuck.entered->Take());
  auto destroyed = StartDetached([this] { client_.reset(); });
  (void)ReadyWithin(destroyed, testing::kSafetyNet, "the destructor");
  EXPECT_EQ(log_->WaitFor({"close:"}), "close: an event handler is still running after 20ms; not waiting for it");
  waproto::ClientFrame f;
  EXPECT_TRUE(base::Is(conn->ReadFrame(f), base::EndOfInput())) << f.ShortDebugString();
  stuck.gate->Put(true);
  Settle(destroyed, testing::kSafetyNet, "the destructor after the handler returned");
  EXPECT_EQ(freed.wait_for(testing::kSafetyNet), std::future_status::ready) << "the client was never released";
  EXPECT_EQ(NextEvent(), Msg("M1"));
  EXPECT_EQ(NextEvent(), "stuck handler saw M1");
  EXPECT_EQ(NextEvent(), "stuck handler returned");
  EXPECT_TRUE(events_.Empty());
}

}  // namespace
}  // namespace ferrylink::whatsapp
