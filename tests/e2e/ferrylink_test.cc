#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using ferrylink::testing::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out, err;
};

// Runs the program with stdin from /dev/null and its output in files.
// `signals` are blocked in the program from its first instruction on and
// sent to it as soon as it runs; they wait there, pending, until it takes
// them.
Outcome Ferrylink(const TempDir& tmp, const std::vector<std::string>& args, std::vector<int> signals = {}) {
  std::vector<char*> argv;
  std::string bin = FERRYLINK_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string out = tmp.File("stdout"), err = tmp.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : signals) sigaddset(&mask, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  Outcome o;
  if (rc != 0) return o;
  for (int sig : signals) ::kill(pid, sig);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = ReadFile(out);
  o.err = ReadFile(err);
  return o;
}

TEST(FerrylinkTest, UsageAndExitStatus) {
  TempDir tmp;
  Outcome none = Ferrylink(tmp, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.substr(0, none.err.find('\n') + 1), "ferrylink \xe2\x80\x94 Tallowmere WhatsApp connector\n");
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 19);

  Outcome help = Ferrylink(tmp, {"help", "extra"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, none.err);

  Outcome unknown = Ferrylink(tmp, {"Chats"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "unknown command \"Chats\"\n\n" + none.err);
}

TEST(FerrylinkTest, CommandOpensItsDataDirectory) {
  TempDir tmp;
  std::string dir = tmp.File("new/data");
  Outcome got = Ferrylink(tmp, {"logout", "--log-level", "debug", "--data-dir", dir});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "ferrylink logout: not built yet\n");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(dir + "/store.db"));
}

// The program waits to write store.db's schema while this test holds the
// write lock, until its run-wide token is cancelled: only the first signal
// can end that wait, and the second, still pending when the program exits,
// must not kill it. (The write-ahead log lets the program read the schema
// meanwhile, so the wait is in a running statement.)
TEST(FerrylinkTest, FirstSignalCancelsTheRunAndASecondIsAbsorbed) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/store.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE held (x); BEGIN IMMEDIATE; INSERT INTO held VALUES (1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);

  Outcome got = Ferrylink(tmp, {"status", "--data-dir", dir}, {SIGINT, SIGTERM});
  sqlite3_close(db);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "ferrylink status: create schema: context canceled\n");
}

}  // namespace
