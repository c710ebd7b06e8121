// The adapter's own threads: waited for together, and left behind only when
// one does not end within the bound.
#include "internal/wa/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace ferrylink::wa {
namespace {

constexpr auto kLong = std::chrono::seconds(60);

TEST(TasksTest, WaitReturnsOnceEveryTaskEnded) {
  Tasks tasks;
  std::promise<void> go;
  auto gate = go.get_future().share();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) {
    tasks.Start([gate, &ran] {
      gate.wait();
      ++ran;
    });
  }
  go.set_value();
  EXPECT_EQ(tasks.Wait(kLong), 0);
  EXPECT_EQ(ran, 3);
}

TEST(TasksTest, WaitWithNothingStartedReturnsAtOnce) {
  Tasks tasks;
  EXPECT_EQ(tasks.Wait(kLong), 0);
}

TEST(TasksTest, ATaskThatDoesNotEndInTimeIsLeftBehind) {
  Tasks tasks;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> finished;
  std::promise<void> quick;
  tasks.Start([&quick] { quick.set_value(); });
  tasks.Start([gate, &finished] {
    gate.wait();
    finished.set_value();
  });
  quick.get_future().wait();
  // The bound is what the quick task has to count itself out, not a measure.
  EXPECT_EQ(tasks.Wait(std::chrono::milliseconds(200)), 1);
  // Nothing is left to wait for: the stuck task was let go.
  EXPECT_EQ(tasks.Wait(kLong), 0);
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(kLong), std::future_status::ready);
}

}  // namespace
}  // namespace ferrylink::wa
