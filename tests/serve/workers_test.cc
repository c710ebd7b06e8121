#include "internal/serve/workers.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/serve/fixture.h"

namespace ferrylink::serve::testing {
namespace {

TEST(WorkersTest, AThreadThatAnsweredTakesTheNextRequest) {
  auto workers = std::make_shared<Workers>();
  std::thread::id first, second;
  ASSERT_EQ(workers->Submit([&] { first = std::this_thread::get_id(); }), base::Error());
  workers->WaitBelow(1);
  // The thread of the first request is idle once its count is released.
  ASSERT_EQ(workers->Submit([&] { second = std::this_thread::get_id(); }), base::Error());
  workers->WaitBelow(1);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
  workers->Close();
}

// Each running request has a thread of its own: two that wait for each
// other both finish.
TEST(WorkersTest, RunningRequestsHaveThreadsOfTheirOwn) {
  auto workers = std::make_shared<Workers>();
  Latch aStarted, bStarted;
  bool aSawB = false, bSawA = false;
  ASSERT_EQ(workers->Submit([&] {
    aStarted.Notify();
    aSawB = bStarted.Wait();
  }),
            base::Error());
  ASSERT_EQ(workers->Submit([&] {
    bStarted.Notify();
    bSawA = aStarted.Wait();
  }),
            base::Error());
  workers->WaitBelow(1);
  EXPECT_TRUE(aSawB);
  EXPECT_TRUE(bSawA);
  EXPECT_EQ(workers->Running(), 0);
  workers->Close();
}

}  // namespace
}  // namespace ferrylink::serve::testing
