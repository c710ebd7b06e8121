#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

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

// Starts the program with stdin from /dev/null and its output in files in
// `tmp`; returns its pid, or -1 when it could not be started.
pid_t Start(const TempDir& tmp, const std::vector<std::string>& args) {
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
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the program started by Start to end and collects its output.
Outcome Wait(const TempDir& tmp, pid_t pid) {
  Outcome o;
  if (pid < 0) {
    ADD_FAILURE() << "could not start " << FERRYLINK_BIN;
    return o;
  }
  int wstatus = 0;
  pid_t r;
  while ((r = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return o;
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = ReadFile(tmp.File("stdout"));
  o.err = ReadFile(tmp.File("stderr"));
  return o;
}

Outcome Ferrylink(const TempDir& tmp, const std::vector<std::string>& args) { return Wait(tmp, Start(tmp, args)); }

// Whether process `pid` holds a write lock on byte `offset` of the file with
// inode `ino`, as /proc/locks lists the POSIX locks of the system.
bool HoldsWriteLock(pid_t pid, ino_t ino, std::uint64_t offset) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 1073741824 1073741824"
    std::istringstream in(line);
    std::string n, kind, mode, rw, dev;
    long holder = 0;
    std::uint64_t start = 0;
    if (!(in >> n >> kind >> mode >> rw >> holder >> dev >> start)) continue;
    std::size_t colon = dev.rfind(':');
    if (kind != "POSIX" || rw != "WRITE" || holder != pid || colon == std::string::npos) continue;
    if (std::stoull(dev.substr(colon + 1)) == ino && start == offset) return true;
  }
  return false;
}

TEST(FerrylinkTest, UsageAndExitStatus) {
  TempDir tmp;
  Outcome none = Ferrylink(tmp, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.substr(0, none.err.find('\n') + 1), "ferrylink \xe2\x80\x94 Tallowmere WhatsApp connector\n");
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 20);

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
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(got.err.ends_with("\nNot logged in.\n")) << got.err;
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/store.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store.db the program cannot write safely ends the command with a
// message naming the file, before the command writes anything to it.
TEST(FerrylinkTest, RefusesAStoreItCannotWrite) {
  TempDir tmp;
  std::string dir = tmp.File("data");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/store.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE chats (chat_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', is_group INTEGER "
                   "NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, muted_until INTEGER NOT NULL DEFAULT "
                   "0, unread_count INTEGER NOT NULL DEFAULT 0);"
                   "CREATE TABLE messages (chat_id TEXT NOT NULL, message_id TEXT NOT NULL, sender_id TEXT NOT "
                   "NULL, from_me INTEGER NOT NULL, timestamp INTEGER NOT NULL, text TEXT NOT NULL DEFAULT '', "
                   "PRIMARY KEY (chat_id, message_id));",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  const std::string before = ReadFile(path);
  for (std::string command : {"status", "sync"}) {
    Outcome got = Ferrylink(tmp, {command, "--data-dir", dir});
    EXPECT_EQ(got.status, 1) << command;
    EXPECT_EQ(got.out, "") << command;
    EXPECT_EQ(got.err, "ferrylink " + command + ": store.db: table messages has no column \"kind\"\n");
  }
  EXPECT_EQ(ReadFile(path), before);
}

// The program is stopped by signals while it waits for store.db: the test
// holds a read lock on the file (rollback journal), so the program's switch
// to the write-ahead log needs an exclusive lock it cannot get and waits in
// its busy handler, which keeps SQLite's pending lock for as long as it
// waits. Once /proc/locks shows that lock the test sends SIGINT and then
// SIGTERM: the first must cancel the run-wide token and so end the wait long
// before the busy timeout (which would report "database is locked"), and the
// second must be absorbed rather than kill the program, whether the watcher
// has taken the first by then or not.
TEST(FerrylinkTest, FirstSignalCancelsTheRunAndASecondIsAbsorbed) {
  // SQLite's pending lock: one byte at 1 GiB of the database file.
  constexpr std::uint64_t kPendingByte = 0x40000000;
  TempDir tmp;
  std::string dir = tmp.File("data");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/store.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE held (x); BEGIN; SELECT count(*) FROM held;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  pid_t pid = Start(tmp, {"status", "--data-dir", dir});
  ASSERT_GT(pid, 0);
  // No event announces a lock, so look until it shows; the deadline only
  // turns a program that never waits into a failure instead of a hang.
  bool waiting = false, exited = false;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !waiting && !exited && std::chrono::steady_clock::now() < give_up;) {
    waiting = HoldsWriteLock(pid, st.st_ino, kPendingByte);
    siginfo_t info{};
    exited = !waiting && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_TRUE(waiting) << (exited ? "the program ended without waiting" : "no busy wait within 60 s");
  if (waiting) {
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
  } else if (!exited) {
    ::kill(pid, SIGKILL);
  }
  Outcome got = Wait(tmp, pid);
  sqlite3_close(db);
  if (!waiting) return;
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "ferrylink status: create schema: context canceled\n");
}

}  // namespace
