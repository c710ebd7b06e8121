// `ferrylink serve` under load, in a size that suits every test run: a
// thousand pipelined read requests of every kind while the phone delivers a
// thousand live messages and archives, mutes and edits (testing/serve_load.h
// lists what the run checks). `make bench` runs the large form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/serve_load.h"
#include "testing/temp_dir.h"

namespace ferrylink::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(ServeLoadTest, EveryRequestAndEveryMessageIsAnsweredOnceWhileThePhoneActs) {
  testing::TempDir dir;
  testing::ServeLoadOptions opts{.ferrylinkBinary = FERRYLINK_BIN,
                                 .simBinary = WA_SIM_BINARY,
                                 .workDir = dir.path().string(),
                                 .requests = 1000,
                                 .messages = 1000};
  auto report = testing::RunServeLoad(opts);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->problems, std::vector<std::string>{});
  EXPECT_EQ(report->requestsSent, opts.requests);
  EXPECT_EQ(report->repliesRead, opts.requests);
  EXPECT_EQ(report->messagesDelivered, opts.messages);
  // A third of the phone's actions are edits, each with an event of its own.
  EXPECT_EQ(report->editsMade + report->archivesAndMutes, opts.messages / opts.actionEvery);
  EXPECT_EQ(report->messageEventsRead, opts.messages + report->editsMade);
  EXPECT_EQ(report->exitStatus, 0);
  // Sanitizers inflate resident memory many times over.
  if (!kSanitized) {
    EXPECT_LT(report->peakRssKiB, 64 * 1024);
  }
  EXPECT_GT(report->peakRssKiB, 0);
}

}  // namespace
}  // namespace ferrylink::e2e
