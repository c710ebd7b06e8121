// The event queue: its bound, with the connection thread played by a test
// thread and no event thread taking from the queue; and history chunks
// prepared ahead while the event thread handles the chunk before them.
#include "whatsapp/event_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/whatsapp/memory_container.h"
#include "tests/whatsapp/peer.h"

namespace ferrylink::whatsapp {
namespace {

// A connection on which a request may be waiting for its response.
class FakeLink final : public EventQueue::Link {
 public:
  explicit FakeLink(bool request_waiting) : request_waiting_(request_waiting) {}
  bool StoppingLocked() const override { return false; }
  bool RequestWaitingLocked() const override { return request_waiting_; }
  void CloseConnectionLocked() override {}
  void SendAck(std::uint64_t) override {}

 private:
  const bool request_waiting_;
};

// A service that sends events as fast as the connection thread takes them,
// while the handlers take none: the queue holds what the bound lets in, and
// the thread then waits, for ever if need be (stuck) once the request
// reserve is used up as well.
TEST(EventQueueTest, HoldsNoMoreThanItsBoundWithOrWithoutAWaitingRequest) {
  constexpr std::size_t kMiB = 1 << 20;
  constexpr std::size_t kEvents = EventQueue::kMaxEvents;
  constexpr std::size_t kBytes = EventQueue::kMaxBytes;
  struct Case {
    const char* name;
    std::size_t bytes;     // of each event
    bool request_waiting;  // a response is awaited meanwhile
    std::size_t held;      // the events queued when the thread waits
  } cases[] = {
      {"small events", 100, false, kEvents},
      {"small events, a request waiting", 100, true, 2 * kEvents},
      {"large events", 3 * kMiB, false, kBytes / (3 * kMiB)},
      {"large events, a request waiting", 3 * kMiB, true, 2 * kBytes / (3 * kMiB)},
      {"an event beyond the bound comes alone", 3 * kBytes, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<base::sqlite::DB> db;
    std::unique_ptr<Container> container;
    ASSERT_NO_FATAL_FAILURE(testing::OpenMemoryContainer(db, container));
    auto device = container->NewDevice();
    ClientOptions opt;
    FakeLink link(c.request_waiting);
    EventQueue queue(*device, *NopLogger(), opt, link);

    std::jthread reader([&] {
      // More than any bound lets in; once the queue closes the rest return at once.
      for (std::uint64_t seq = 1; seq <= 4 * kEvents; ++seq) {
        queue.Enqueue(EventQueue::Inbound{.seq = seq, .bytes = c.bytes});
      }
    });
    EventQueue::Backlog b = queue.WaitForReaderWaiting(std::chrono::steady_clock::now() + testing::kSafetyNet);
    queue.Close();
    reader.join();
    ASSERT_TRUE(b.reader_waiting) << "the connection thread never waited; " << b.events << " events queued";
    EXPECT_EQ(b.events, c.held);
    EXPECT_EQ(b.bytes, c.held * c.bytes);
    EXPECT_TRUE(c.held == 1 || b.bytes <= (c.request_waiting ? 2 : 1) * kBytes) << b.bytes;
    // Without a waiting request there is a reserve left, so nothing is stuck yet.
    EXPECT_EQ(b.reader_stuck, c.request_waiting);
  }
}

// A connection that records what the queue sends and closes.
class RecordingLink final : public EventQueue::Link {
 public:
  bool StoppingLocked() const override { return false; }
  bool RequestWaitingLocked() const override { return false; }
  void CloseConnectionLocked() override { closes.Put(true); }
  void SendAck(std::uint64_t seq) override { acks.Put(seq); }

  testing::Queue<std::uint64_t> acks;
  testing::Queue<bool> closes;
};

constexpr std::size_t kChunkBytes = 1000;

std::string LID(std::uint64_t n) { return fmt::format("20000000000000{}@lid", n); }

// History chunk `seq` (its chunk_order too); from the second on it teaches
// the phone number of one hidden-user id, which the stores learn from it.
EventQueue::Inbound Chunk(std::uint64_t seq) {
  waproto::HistorySync data;
  data.set_sync_type(waproto::HistorySync::FULL);
  data.set_chunk_order(static_cast<std::uint32_t>(seq));
  if (seq > 1) {
    auto* m = data.add_phone_number_to_lid_mappings();
    m->set_pn_jid(fmt::format("1555010000{}@s.whatsapp.net", seq));
    m->set_lid_jid(LID(seq));
  }
  return {.seq = seq, .event = Event{events::HistorySync{std::move(data)}}, .bytes = kChunkBytes};
}

// A queue on an in-memory device whose events the test queues before the
// event thread starts, so that the chunk behind the first one is already
// there when the first one's handlers run.
class PreparedChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::OpenMemoryContainer(db_, container_));
    device_ = container_->NewDevice();
    // Paired: the stores keep what the chunks teach only for a paired device.
    ASSERT_FALSE(device_->Save(base::Background(), DeviceInfo{.id = JID{"15550000001", 7, "s.whatsapp.net"}}));
    opt_.prepare_history = [this](const events::HistorySync& chunk) -> std::any {
      auto pn = device_->LIDs().GetPNForLID(base::Background(), *ParseJID(LID(chunk.data.chunk_order())));
      prepares_.Put(fmt::format("prepare {}, its id {}", chunk.data.chunk_order(), pn ? pn->String() : "unreadable"));
      return static_cast<int>(chunk.data.chunk_order() * 10);
    };
  }
  void TearDown() override {
    if (queue_) queue_->Close();
    if (events_.joinable()) events_.join();
  }
  void Start(std::initializer_list<std::uint64_t> seqs) {
    queue_ = std::make_unique<EventQueue>(*device_, *NopLogger(), opt_, link_);
    queue_->AddHandler([this](const Event& ev) -> base::Error {
      const auto* h = std::get_if<events::HistorySync>(&ev);
      if (h == nullptr) return {};
      const int* prepared = std::any_cast<int>(&h->prepared);
      std::uint32_t order = h->data.chunk_order();
      handles_.Put(fmt::format("handle {}, prepared {}", order, prepared ? std::to_string(*prepared) : "none"));
      return handler_ ? handler_(order) : base::Error();
    });
    for (std::uint64_t seq : seqs) queue_->Enqueue(Chunk(seq));
    events_ = std::thread([this] { queue_->Run(); });
  }

  std::unique_ptr<base::sqlite::DB> db_;
  std::unique_ptr<Container> container_;
  std::shared_ptr<Device> device_;
  ClientOptions opt_;
  RecordingLink link_;
  // What the handler does after recording a chunk; set before Start.
  std::function<base::Error(std::uint32_t order)> handler_;
  testing::Queue<std::string> handles_;
  testing::Queue<std::string> prepares_;
  std::unique_ptr<EventQueue> queue_;
  std::thread events_;
};

// While the handler of chunk 1 is held, chunk 2 is prepared after its own
// store updates, stays counted in the queue and unacknowledged; each chunk
// reaches the handler with what was prepared of it, and the
// acknowledgements come in order.
TEST_F(PreparedChunksTest, NextChunkIsPreparedWhileTheOneBeforeIsHandledAndAcknowledgedInTurn) {
  testing::Queue<bool> gate;
  handler_ = [&](std::uint32_t order) {
    if (order == 1) gate.Take();
    return base::Error();
  };
  Start({1, 2, 3});
  EXPECT_EQ(handles_.Take(), "handle 1, prepared none");
  EXPECT_EQ(prepares_.Take(), "prepare 2, its id 15550100002@s.whatsapp.net");
  EventQueue::Backlog held = queue_->BacklogNow();
  EXPECT_EQ(held.events, 2u);
  EXPECT_EQ(held.bytes, 2 * kChunkBytes);
  EXPECT_TRUE(link_.acks.Empty()) << "acknowledged before chunk 1's handler returned";
  gate.Put(true);
  EXPECT_EQ(handles_.Take(), "handle 2, prepared 20");
  EXPECT_EQ(prepares_.Take(), "prepare 3, its id 15550100003@s.whatsapp.net");
  EXPECT_EQ(handles_.Take(), "handle 3, prepared 30");
  for (std::uint64_t seq : {1, 2, 3}) EXPECT_EQ(link_.acks.Take(), seq);
  queue_->Close();
  events_.join();
  EXPECT_EQ(queue_->BacklogNow().bytes, 0u);
  EXPECT_TRUE(prepares_.Empty());
}

// A refusal of chunk 1 drops chunk 2, taken ahead and prepared: nothing is
// acknowledged, the handler never sees chunk 2, and the queue holds nothing
// of it any more, neither the event nor its bytes.
TEST_F(PreparedChunksTest, RefusalDropsTheChunkTakenAhead) {
  handler_ = [&](std::uint32_t order) {
    // Chunk 2 is taken ahead before chunk 1's handlers run.
    if (order == 1 && prepares_.Take() == "prepare 2, its id 15550100002@s.whatsapp.net")
      return base::Error::New("disk full");
    return base::Error();
  };
  Start({1, 2});
  EXPECT_EQ(handles_.Take(), "handle 1, prepared none");
  EXPECT_TRUE(link_.closes.Take());
  EventQueue::Backlog left = queue_->BacklogNow();
  EXPECT_EQ(left.events, 0u);
  EXPECT_EQ(left.bytes, 0u);
  queue_->Close();
  events_.join();
  EXPECT_TRUE(link_.acks.Empty());
  EXPECT_TRUE(handles_.Empty());
}

// The store updates of a chunk taken ahead fail: the chunk is not prepared
// and, in its turn, refused on the event thread without reaching the
// handler, after the chunk before it was acknowledged.
TEST_F(PreparedChunksTest, StoreFailureAheadRefusesTheChunkInItsTurn) {
  testing::Queue<std::thread::id> refused_on;
  opt_.on_refused = [&](const base::Error&) { refused_on.Put(std::this_thread::get_id()); };
  std::thread::id handled_on;
  handler_ = [&](std::uint32_t) {
    handled_on = std::this_thread::get_id();
    return base::Error();
  };
  // Chunk 1 teaches the stores nothing; chunk 2's mapping cannot be written.
  auto made =
      db_->Exec(base::Background(),
                "CREATE TRIGGER refuse BEFORE INSERT ON wa_lid_map BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ASSERT_TRUE(made) << made.error().message();
  Start({1, 2});
  EXPECT_EQ(handles_.Take(), "handle 1, prepared none");
  EXPECT_EQ(link_.acks.Take(), 1u);
  EXPECT_EQ(refused_on.Take(), handled_on);
  EXPECT_TRUE(link_.closes.Take());
  queue_->Close();
  events_.join();
  EXPECT_TRUE(handles_.Empty());
  EXPECT_TRUE(prepares_.Empty());
  EXPECT_TRUE(link_.acks.Empty());
}

}  // namespace
}  // namespace ferrylink::whatsapp
