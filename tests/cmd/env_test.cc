// Opening and closing a command's environment: store, service and adapter.
#include "cmd/ferrylink/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/ferrylink/run.h"
#include "testing/temp_dir.h"

namespace ferrylink::cmd {
namespace {

namespace fs = std::filesystem;
using ferrylink::testing::TempDir;

TEST(LibraryLogLevelTest, DebugRecordsOnlyAtDebug) {
  struct Case {
    const char* word;
    int want;
  } cases[] = {
      {"debug", logging::kDebug},  {"debug-3", logging::kDebug}, {"info-4", logging::kDebug},
      {"debug+1", logging::kWarn}, {"info", logging::kWarn},     {"warn", logging::kWarn},
      {"error", logging::kWarn},   {"verbose", logging::kWarn},
  };
  for (const auto& c : cases) EXPECT_EQ(libraryLogLevel(logging::ParseLevel(c.word)), c.want) << c.word;
}

// The files of `dir` this process has open.
std::vector<std::string> OpenFilesIn(const std::string& dir) {
  std::vector<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir)) open.push_back(target.string());
  }
  return open;
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Invoke(const std::vector<std::string>& args) {
  base::StringReader in("");
  base::BufferWriter out, err;
  int status = run(base::Background(), args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(EnvTest, SessionDatabaseThatCannotBeOpenedLeavesNothingOpen) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  fs::create_directories(dir + "/session.db");  // a directory where the file belongs
  Outcome got = Invoke({"status", "--data-dir", dir});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "ferrylink status: open session db: " + dir + "/session.db: not a regular file\n");
  EXPECT_TRUE(fs::is_regular_file(dir + "/store.db"));
  EXPECT_EQ(OpenFilesIn(dir), std::vector<std::string>{});
}

// close() destroys what it closed once nothing else holds it, instead of
// keeping the service and the store for the rest of the process; the
// service's sink (here holding a marker, as the terminal commands' sinks
// hold their watcher) goes with the service.
TEST(EnvTest, CloseDestroysWhatItClosed) {
  TempDir tmp;
  base::StringReader in("");
  base::BufferWriter out, err;
  env e(in, out, err);
  e.dataDir = tmp.File("data");
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> sinkHeld = marker;
  ASSERT_FALSE(e.open(
      base::Background(), DataDirLock::kExclusive, true, false,
      [marker = std::move(marker)](std::string_view, const protocol::Payload&) { ++*marker; }, false));
  std::weak_ptr<store::Store> store = e.store;
  std::weak_ptr<core::Service> svc = e.svc;
  std::weak_ptr<wa::Client> adapter = e.wa;
  e.close();
  EXPECT_TRUE(store.expired());
  EXPECT_TRUE(svc.expired());
  EXPECT_TRUE(adapter.expired());
  EXPECT_TRUE(sinkHeld.expired());
}

TEST(EnvTest, EverythingIsClosedAfterSuccessAndAfterFailure) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  Outcome ok = Invoke({"status", "--data-dir", dir});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::is_regular_file(dir + "/store.db"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/session.db"));
  EXPECT_EQ(OpenFilesIn(dir), std::vector<std::string>{});

  Outcome failed = Invoke({"chats", "--limit", "-1", "--data-dir", dir});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "ferrylink chats: bad_request: limit must be >= 0\n");
  EXPECT_EQ(OpenFilesIn(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace ferrylink::cmd
