#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto c = WithCancel(Background());
  std::thread t([&] { c.cancel(); });
  c.ctx.Wait();
  t.join();
  EXPECT_TRUE(c.ctx.Done());
}

}  // namespace
}  // namespace ferrylink::base
