// The adapter's own threads: waited for together, and left behind only when
// one does not end within the bound.
#include "internal/wa/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "testing/bounded.h"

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

// Fulfils its promise when it goes. A task's function (and what it
// captured) goes only after the task has counted itself out, so this tells
// when a task has ended for Wait.
struct OnRelease {
  std::promise<void> released;
  ~OnRelease() { released.set_value(); }
};

TEST(TasksTest, ATaskThatDoesNotEndInTimeIsLeftBehind) {
  Tasks tasks;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> finished;
  auto quick = std::make_shared<OnRelease>();
  auto quickEnded = quick->released.get_future();
  tasks.Start([quick = std::move(quick)] {});
  tasks.Start([gate, &finished] {
    gate.wait();
    finished.set_value();
  });
  EXPECT_EQ(quickEnded.wait_for(kLong), std::future_status::ready);
  // Only the stuck task is left for the bound to run out on.
  EXPECT_EQ(ferrylink::testing::RunWithin(kLong, "Tasks::Wait with a bound",
                                          [&tasks] { return tasks.Wait(std::chrono::milliseconds(50)); }),
            1);
  // Nothing is left to wait for: the stuck task was let go.
  EXPECT_EQ(tasks.Wait(kLong), 0);
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(kLong), std::future_status::ready);
}

}  // namespace
}  // namespace ferrylink::wa
