#include "cmd/ferrylink/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/qr_terminal.h"
#include "testing/qr_decode.h"

namespace ferrylink::cmd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct WatcherTest : ::testing::Test {
  base::BufferWriter out, errOut;
  std::shared_ptr<watcher> w = newWatcher(out, errOut);
};

TEST_F(WatcherTest, PrintsEachCodeBelowTheLastUnderItsHeading) {
  w->sink("qr", protocol::QREvent{.Code = "2@first,key", .ExpiresInSeconds = 60});
  w->sink("qr", protocol::QREvent{.Code = "2@second,key", .ExpiresInSeconds = 20});
  const std::string heading =
      "\nScan this code in WhatsApp \u2192 Settings \u2192 Linked devices \u2192 Link a device:\n";
  EXPECT_EQ(out.str(), heading + *base::RenderQR("2@first,key") + heading + *base::RenderQR("2@second,key"));
  std::vector<std::vector<std::string>> drawings = testing::HalfBlockDrawings(out.str());
  ASSERT_EQ(drawings.size(), 2u);
  EXPECT_EQ(testing::DecodeHalfBlocks(drawings[0]), "2@first,key");
  EXPECT_EQ(testing::DecodeHalfBlocks(drawings[1]), "2@second,key");
  EXPECT_EQ(errOut.str(), "");
}

TEST_F(WatcherTest, WritesProgressLines) {
  w->sink("paired", {});
  w->sink("history_sync_progress", protocol::HistorySyncProgressEvent{.SyncType = "initial_bootstrap",
                                                                      .ChunkOrder = 2,
                                                                      .Progress = 40,
                                                                      .Chats = 3,
                                                                      .Messages = 10,
                                                                      .TotalChats = 12,
                                                                      .TotalMessages = 340});
  w->sink("chat_upsert", model::Chat{});
  EXPECT_EQ(errOut.str(),
            "Paired. Waiting for connection and history sync\u2026\n"
            "history sync (initial_bootstrap): 40% \u2014 12 chats, 340 messages stored\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(WatcherTest, ConnectedBeforeTheWaitIsNotLost) {
  w->sink("connected", {});
  EXPECT_FALSE(w->waitConnected(base::Background(), 1h));
}

TEST_F(WatcherTest, ConnectedFromAnotherThreadEndsTheWait) {
  std::thread emitter([&] { w->sink("connected", {}); });
  EXPECT_FALSE(w->waitConnected(base::Background(), 1h));
  emitter.join();
}

TEST_F(WatcherTest, KeepsOnlyTheFirstFailure) {
  w->sink("error", protocol::Error{"pairing_failed", "timeout"});
  w->sink("error", protocol::Error{"internal", "failed to store history sync"});
  w->sink("error", model::Chat{});  // not an Error: ignored
  base::Error err = w->waitConnected(base::Background(), 1h);
  EXPECT_EQ(err.message(), "pairing_failed: timeout");
  EXPECT_EQ(protocol::AsError(err), (protocol::Error{"pairing_failed", "timeout"}));
  // The second one was dropped, so nothing is left.
  EXPECT_EQ(w->waitConnected(base::Background(), 1ms).message(), "timed out waiting for connection");
}

TEST_F(WatcherTest, ABanWithItsEndIsAFailureAsAnyError) {
  w->sink("error", protocol::TemporaryBanEvent{.Code = "temporary_ban", .Message = "banned", .ExpiresAt = {}});
  // The failure is there already; without it the wait would time out.
  EXPECT_EQ(protocol::AsError(w->waitConnected(base::Background(), 10s)), (protocol::Error{"temporary_ban", "banned"}));
}

TEST_F(WatcherTest, LoggedOutIsAFailureWithItsReason) {
  w->sink("logged_out", protocol::LoggedOutEvent{.Reason = "401: logged out from another device"});
  EXPECT_EQ(w->waitIdle(base::Background(), 1h, 1h).message(), "logged out (401: logged out from another device)");
}

TEST_F(WatcherTest, WaitConnectedEndsWithTheTokenOrTheLimit) {
  base::CancelableContext c = base::WithCancel(base::Background());
  std::thread canceller([&] { c.cancel(); });
  EXPECT_TRUE(base::Is(w->waitConnected(c.ctx, 1h), base::Canceled()));
  canceller.join();
  EXPECT_EQ(w->waitConnected(base::Background(), 10ms).message(), "timed out waiting for connection");
}

TEST_F(WatcherTest, WaitIdleEndsWhenNothingHappens) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->waitIdle(base::Background(), 50ms, 1h));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(WatcherTest, WaitIdleStaysUntilMaxWhileEventsKeepComing) {
  // Events every 5 ms against an idle span of an hour: only max ends it.
  std::atomic<bool> stop = false;
  std::thread emitter([&] {
    while (!stop) {
      w->sink("chat_upsert", model::Chat{});
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->waitIdle(base::Background(), 1h, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  stop = true;
  emitter.join();
}

TEST_F(WatcherTest, ActivityRestartsTheIdleSpan) {
  // Ten events 20 ms apart against an idle span of a second: a wait that
  // was not restarted would end a second after it began, before the last
  // event's span is over. The gaps are far below the span, so a loaded
  // machine does not end the wait between two events.
  constexpr auto kIdle = 1s;
  std::atomic<bool> allSent = false;
  Clock::time_point lastSent;
  std::jthread emitter([&] {
    for (int i = 0; i < 10; ++i) {
      if (i == 9) lastSent = Clock::now();
      w->sink("message", model::Message{});
      std::this_thread::sleep_for(20ms);
    }
    allSent = true;
  });
  EXPECT_FALSE(w->waitIdle(base::Background(), kIdle, 1h));
  Clock::time_point ended = Clock::now();
  ASSERT_TRUE(allSent) << "the wait ended while events still came";
  emitter.join();
  EXPECT_GE(ended - lastSent, kIdle) << "the last event did not restart the idle span";
}

TEST_F(WatcherTest, AnInterruptEndsTheIdleWaitNormally) {
  base::CancelableContext c = base::WithCancel(base::Background());
  c.cancel();
  EXPECT_FALSE(w->waitIdle(c.ctx, 1h, 1h));
}

// Durations near the largest one must not overflow the end of the wait
// into the past: each wait below lasts until its token ends (a short
// timeout), so it returns the token's error (waitConnected) or returns only
// once the token has ended (waitIdle, waitFor).
TEST_F(WatcherTest, HugeLimitsWaitForTheToken) {
  const base::Duration sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  for (base::Duration huge :
       {base::Duration::max(), base::Duration::max() - 1s, base::Duration::max() - sinceEpoch + 1s}) {
    SCOPED_TRACE(huge.count());
    {
      auto t = base::WithTimeout(base::Background(), 30ms);
      EXPECT_TRUE(base::Is(w->waitConnected(t.ctx, huge), base::DeadlineExceeded()));
    }
    {
      w->sink("chat_upsert", model::Chat{});  // restarts the idle span once
      auto t = base::WithTimeout(base::Background(), 30ms);
      EXPECT_FALSE(w->waitIdle(t.ctx, huge, huge));
      EXPECT_TRUE(t.ctx.Done());
    }
    {
      auto t = base::WithTimeout(base::Background(), 30ms);
      waitFor(
          t.ctx, [] { return false; }, huge);
      EXPECT_TRUE(t.ctx.Done());
    }
  }
}

TEST(WaitFor, ReturnsWhenTheConditionHoldsTheLimitPassesOrTheTokenEnds) {
  int calls = 0;
  waitFor(
      base::Background(), [&] { return ++calls == 3; }, 1h);
  EXPECT_EQ(calls, 3);

  calls = 0;
  waitFor(
      base::Background(), [&] { return ++calls, false; }, 0s);
  EXPECT_EQ(calls, 1);

  base::CancelableContext c = base::WithCancel(base::Background());
  c.cancel();
  calls = 0;
  waitFor(
      c.ctx, [&] { return ++calls, false; }, 1h);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ferrylink::cmd
