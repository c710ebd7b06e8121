// The event queue's bound, with the connection thread played by a test
// thread and no event thread taking from the queue.
#include "whatsapp/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace ferrylink::whatsapp
