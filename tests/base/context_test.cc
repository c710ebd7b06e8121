#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ferrylink::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitUntil(Context::Clock::now() + 1ms));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto parent = WithCancel(Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(Is(grandchild.ctx.Err(), Canceled()));
  // Cancelling again keeps the first error.
  child.cancel();
  EXPECT_TRUE(Is(child.ctx.Err(), Canceled()));
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto parent = WithTimeout(Background(), -1s);
  EXPECT_TRUE(Is(parent.ctx.Err(), DeadlineExceeded()));
  auto child = WithCancel(parent.ctx);
  EXPECT_TRUE(Is(child.ctx.Err(), DeadlineExceeded()));
}

TEST(ContextTest, DeadlineWakesWaitersAndCallbacks) {
  auto t = WithTimeout(Background(), 20ms);
  std::promise<void> called;
  auto reg = t.ctx.OnDone([&] { called.set_value(); });
  t.ctx.Wait();
  EXPECT_TRUE(Is(t.ctx.Err(), DeadlineExceeded()));
  // The timer thread runs the callback; waiters may wake before it has.
  EXPECT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto parent = WithTimeout(Background(), 1s);
  auto child = WithTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.Deadline());
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
}

TEST(ContextTest, CancelFuncCancelsOnDestruction) {
  Context kept;
  {
    auto c = WithCancel(Background());
    kept = c.ctx;
  }
  EXPECT_TRUE(Is(kept.Err(), Canceled()));
}

TEST(ContextTest, RegistrationRemovedBeforeCancelNeverRuns) {
  auto c = WithCancel(Background());
  bool called = false;
  {
    auto reg = c.ctx.OnDone([&] { called = true; });
  }
  c.cancel();
  EXPECT_FALSE(called);
  // Registering on an ended token runs the callback at once.
  bool now = false;
  auto reg = c.ctx.OnDone([&] { now = true; });
  EXPECT_TRUE(now);
}

// Whether thread `tid` of this process is blocked in the kernel.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
  std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && (text[paren + 2] == 'S' || text[paren + 2] == 'D');
}

// The callback runs on the cancelling thread; meanwhile another thread drops
// the registration. The callback holds on until that thread is blocked (it
// can block only inside the registration's destructor) or has dropped the
// registration (the destructor did not wait), so the destructor's return
// comes after the callback's in the one case and before it in the other.
TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto c = WithCancel(Background());
  std::atomic<pid_t> dropper{0};
  std::atomic<bool> running{false}, dropped{false}, finished{false};
  std::optional<Context::Registration> reg = c.ctx.OnDone([&] {
    running = true;
    running.notify_all();
    // The deadline only ends the test if the other thread never settles.
    auto give_up = Context::Clock::now() + 60s;
    while (!dropped && !(dropper != 0 && Asleep(dropper)) && Context::Clock::now() < give_up) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(dropped) << "the registration was dropped while its callback ran";
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  running.wait(false);
  std::thread drop([&] {
    dropper = gettid();
    reg.reset();
    EXPECT_TRUE(finished) << "the destructor returned before the callback";
    dropped = true;
  });
  drop.join();
  canceller.join();
  EXPECT_TRUE(finished);
}

// A waiter holds its own lock while it asks whether a token whose deadline
// has passed is done; the token's callback takes that lock. Asking must not
// run the callback on the waiter's thread (it would wait for itself), so the
// callback runs later on the timer thread. The timer is kept busy with an
// earlier deadline meanwhile, so that the waiter asks before the timer has
// ended the token. The waiter runs on a thread of its own that the test
// never joins: should it hang, the test fails by its bound instead.
TEST(ContextTest, AskingAfterTheDeadlineRunsNoCallback) {
  struct Shared {
    std::mutex waiterLock;
    std::promise<void> timerBusy, releaseTimer, asked;
    std::promise<std::thread::id> callbackThread;
  };
  auto s = std::make_shared<Shared>();
  auto blocker = WithTimeout(Background(), 1ms);
  auto blockerReg = blocker.ctx.OnDone([s, release = s->releaseTimer.get_future().share()] {
    s->timerBusy.set_value();
    (void)release.wait_for(60s);
  });
  ASSERT_EQ(s->timerBusy.get_future().wait_for(10s), std::future_status::ready);

  auto token = WithTimeout(Background(), 5ms);
  // Dropping a registration waits for its running callback, so one whose
  // callback hangs is left alone.
  auto reg = std::make_unique<Context::Registration>(token.ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->waiterLock);
    s->callbackThread.set_value(std::this_thread::get_id());
  }));
  std::promise<std::thread::id> waiterThread;
  std::future<std::thread::id> waiterId = waiterThread.get_future();
  std::thread([s, ctx = token.ctx, waiterThread = std::move(waiterThread)]() mutable {
    waiterThread.set_value(std::this_thread::get_id());
    std::lock_guard<std::mutex> lock(s->waiterLock);
    std::this_thread::sleep_until(*ctx.Deadline() + 1ms);
    bool done = ctx.Done();
    bool expired = Is(ctx.Err(), DeadlineExceeded());
    EXPECT_TRUE(done);
    EXPECT_TRUE(expired);
    s->asked.set_value();
  }).detach();

  auto asked = s->asked.get_future();
  EXPECT_EQ(asked.wait_for(10s), std::future_status::ready) << "Done() ran the callback on the waiter's thread";
  s->releaseTimer.set_value();
  auto callback = s->callbackThread.get_future();
  if (callback.wait_for(10s) != std::future_status::ready) {
    (void)reg.release();
    FAIL() << "the callback never finished";
  }
  EXPECT_NE(callback.get(), waiterId.get());
}

TEST(ContextTest, HugeTimeoutsSaturateInsteadOfEndingAtOnce) {
  const auto sinceEpoch = Context::Clock::now().time_since_epoch();
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1s,
                                           std::chrono::nanoseconds::max() - sinceEpoch + 1s}) {
    SCOPED_TRACE(timeout.count());
    auto t = WithTimeout(Background(), timeout);
    EXPECT_FALSE(t.ctx.Done());
    EXPECT_FALSE(t.ctx.Err());
    ASSERT_TRUE(t.ctx.Deadline());
    EXPECT_GT(*t.ctx.Deadline(), Context::Clock::now() + 24h * 365 * 100);
    EXPECT_FALSE(t.ctx.WaitUntil(Context::Clock::now() + 1ms));
  }
  EXPECT_EQ(DeadlineAfter(Context::Clock::time_point::max() - 1s, 2s), Context::Clock::time_point::max());
  EXPECT_EQ(DeadlineAfter(Context::Clock::time_point::min() + 1s, -2s), Context::Clock::time_point::min());
  EXPECT_EQ(DeadlineAfter(Context::Clock::time_point() + 5s, -2s), Context::Clock::time_point() + 3s);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto c = WithCancel(Background());
  std::thread t([&] { c.cancel(); });
  c.ctx.Wait();
  t.join();
  EXPECT_TRUE(c.ctx.Done());
}

}  // namespace
}  // namespace ferrylink::base
