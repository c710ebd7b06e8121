// In a binary of its own: the watcher must block the signals before any
// other thread of the process exists.
#include "cmd/ferrylink/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace ferrylink::cmd {
namespace {

using namespace std::chrono_literals;

bool Pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

TEST(SignalWatcherTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  SignalWatcher watcher;
  const base::Context& ctx = watcher.ctx();
  EXPECT_FALSE(ctx.Done());

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  // The timeout is only a safety net; the watcher wakes the waiter.
  ASSERT_TRUE(ctx.WaitUntil(base::Context::Clock::now() + 60s));
  EXPECT_TRUE(base::Is(ctx.Err(), base::Canceled()));

  // Still blocked in every thread and nobody waits for them any more: the
  // process lives on with both signals pending.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_TRUE(Pending(SIGTERM));
  EXPECT_TRUE(Pending(SIGINT));

  // Take them back so that nothing is left pending for the next test.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

}  // namespace
}  // namespace ferrylink::cmd
