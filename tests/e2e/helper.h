// Driving the built program as the host application does: a running
// process with its three standard streams on pipes, read by threads of the
// test so that the program never blocks on a full pipe, and small helpers
// for a store.db written by the test. Every line a `serve` writes is checked
// against the protocol's JSON Schema when the program has ended.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_exit.h"
#include "testing/pipe_capture.h"
#include "testing/protocol_check.h"
#include "testing/spawn.h"
#include "testing/sqlite_rows.h"

namespace ferrylink::e2e {

// Safety net for every wait on the program: far longer than any takes.
inline constexpr auto kPatience = std::chrono::seconds(60);

// Everything read from one of the program's output pipes.
using Capture = testing::Capture;

struct HelperOptions {
  bool closedStdout = false;  // the read end of stdout is closed at once
  std::string program;        // another program than ferrylink, found on PATH
};

// A running ferrylink (or another program) with its standard streams on
// pipes.
class Helper {
 public:
  using Options = HelperOptions;

  explicit Helper(const std::vector<std::string>& args, Options opts = {}) {
    // Writing to a program that has stopped reading must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {opts.program.empty() ? FERRYLINK_BIN : opts.program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv0_ = argv[0];
    serve_ = opts.program.empty() && !args.empty() && args[0] == "serve";
    testing::Spawned child = testing::Spawn(argv, {.searchPath = true});
    if (child.pid < 0) {
      ADD_FAILURE() << "cannot start " << argv0_ << ": " << std::strerror(child.error);
      return;
    }
    pid_ = child.pid;
    in_ = child.in;
    if (opts.closedStdout) {
      ::close(child.out);
    } else {
      out_.Start(child.out);
    }
    err_.Start(child.err);
  }

  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseInput();
    out_.Join();
    err_.Join();
  }

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Writes `line` and a line feed to the program's standard input.
  void Send(const std::string& line) { Write(line + "\n"); }
  void Write(const std::string& bytes) {
    written_ += bytes;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the program is gone; its outcome tells the rest
      done += static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The process id while the program runs; -1 once it has been waited for.
  pid_t pid() const { return pid_; }

  // Waits for the program to end; its exit status, or -1 when a signal
  // ended it. A program still running after kPatience fails the test and
  // is killed.
  int Wait() {
    if (pid_ <= 0) return status_;
    std::optional<int> wstatus = testing::WaitForExit(pid_, kPatience);
    if (!wstatus) {
      ADD_FAILURE() << argv0_ << " still ran after " << kPatience.count() << " s; killed";
      ::kill(pid_, SIGKILL);
      wstatus = testing::WaitForExit(pid_, kPatience);
    }
    pid_ = -1;
    status_ = wstatus && WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : -1;
    out_.Join();
    err_.Join();
    if (serve_) {
      serve_ = false;
      std::string faults = testing::ProtocolFaults(FERRYLINK_SOURCE_DIR, out_.Text(), written_);
      EXPECT_EQ(faults, "") << "lines of serve that do not fit docs/protocol.schema.json";
    }
    return status_;
  }

  const Capture& out() const { return out_; }
  const Capture& err() const { return err_; }

  // The log records on stderr without their time field.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    for (const std::string& line : err_.Lines()) {
      auto level = line.find(" level=");
      records.push_back(line.starts_with("time=") && level != std::string::npos ? line.substr(level + 1) : line);
    }
    return records;
  }

 private:
  std::string argv0_;
  bool serve_ = false;   // standard output carries protocol lines to check
  std::string written_;  // everything written to standard input
  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1;
  Capture out_, err_;
};

// The first and the last of `lines`; "<no lines>" when there are none, so
// that a comparison fails instead of reading past the end.
inline std::string First(const std::vector<std::string>& lines) { return lines.empty() ? "<no lines>" : lines.front(); }
inline std::string Last(const std::vector<std::string>& lines) { return lines.empty() ? "<no lines>" : lines.back(); }

// The result of a program run to its end with stdin from /dev/null.
struct Outcome {
  int status = -1;
  std::string out, err;
};

inline Outcome RunToEnd(const std::vector<std::string>& args) {
  Helper h(args);
  h.CloseInput();
  Outcome o;
  o.status = h.Wait();
  o.out = h.out().Text();
  o.err = h.err().Text();
  return o;
}

// Runs SQL on a database file directly, as another program would.
inline void ExecSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string err = msg != nullptr ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << err;
}

// Creates `dir` and a store.db in it with the program's schema and the rows
// of `sql`, as an earlier run would have left it.
inline void SeedStore(const std::string& dir, const std::string& sql) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  ExecSQL(dir + "/store.db",
          "PRAGMA journal_mode=WAL;"
          "CREATE TABLE chats ( chat_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', is_group INTEGER NOT NULL "
          "DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, muted_until INTEGER NOT NULL DEFAULT 0, unread_count "
          "INTEGER NOT NULL DEFAULT 0 );"
          "CREATE TABLE messages ( chat_id TEXT NOT NULL REFERENCES chats(chat_id) ON DELETE CASCADE, message_id "
          "TEXT NOT NULL, sender_id TEXT NOT NULL, from_me INTEGER NOT NULL, timestamp INTEGER NOT NULL, kind TEXT "
          "NOT NULL, text TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, message_id) );"
          "CREATE INDEX messages_chat_ts ON messages(chat_id, timestamp);" +
              sql);
}

// Every row of both tables of a store.db, as text.
inline std::string DumpStore(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "cannot open";
  std::string out;
  for (const char* sql : {"SELECT * FROM chats ORDER BY chat_id", "SELECT rowid, * FROM messages ORDER BY rowid"}) {
    for (const std::string& row : testing::Rows(db, sql)) out += row + "|\n";
  }
  sqlite3_close(db);
  return out;
}

// Keeps every reader of a store.db in write-ahead-log mode waiting until
// released, by holding the five read-mark locks of its shared-memory index
// (bytes 123 to 127 of the "-shm" file, as SQLite's WAL format documents
// them) in this process. A reader retries for about ten seconds before it
// gives up; the program's statements on the store wait meanwhile.
class StoreReadLock {
 public:
  explicit StoreReadLock(const std::string& dbPath) {
    fd_ = ::open((dbPath + "-shm").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << "no shared-memory index beside " << dbPath;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 120 + 3;
    fl.l_len = 5;
    // A read transaction of the program may hold one of them for a moment.
    while (::fcntl(fd_, F_SETLKW, &fl) != 0 && errno == EINTR) {
    }
  }
  ~StoreReadLock() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace ferrylink::e2e
