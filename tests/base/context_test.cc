#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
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

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto c = WithCancel(Background());
  std::thread t([&] { c.cancel(); });
  c.ctx.Wait();
  t.join();
  EXPECT_TRUE(c.ctx.Done());
}

}  // namespace
}  // namespace ferrylink::base
