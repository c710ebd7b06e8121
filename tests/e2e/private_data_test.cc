// What another local user can no longer do to the built program: plant
// links, FIFOs or an open directory where it keeps its data, run a second
// helper on the same data directory under a running one, or find the keys
// in a core file after a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/pipe_capture.h"
#include "testing/scoped_env.h"
#include "testing/sim_process.h"
#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Far longer than any refusal takes: only a blocked open reaches it.
constexpr auto kBound = 30s;

// Waits at most `bound` for `pid` to end, without reaping it: true when it
// has ended. Signalled through a process descriptor; where the system has
// none, through the end of `err`, the pipe of its standard error (within
// the capture's own patience).
bool EndsWithin(pid_t pid, const Capture& err, std::chrono::milliseconds bound) {
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    (void)err.WaitForText(std::string(1, '\0'));  // never written: returns at the end of the pipe
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  struct pollfd p = {pfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  ::close(pfd);
  return n > 0;
}

// Runs ferrylink with `args` to its end, killing it when it has not ended
// within kBound; `ended` says whether it ended by itself.
struct Bounded {
  bool ended = false;
  Outcome outcome;
};

Bounded RunBounded(const std::vector<std::string>& args) {
  Helper h(args);
  h.CloseInput();
  Bounded b;
  b.ended = EndsWithin(h.pid(), h.err(), kBound);
  if (!b.ended) h.Signal(SIGKILL);
  b.outcome.status = h.Wait();
  b.outcome.out = h.out().Text();
  b.outcome.err = h.err().Text();
  return b;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Each planted object, through the built program: refused with the file and
// the reason, without blocking on a FIFO, and without touching the victim's
// files beside the data directory.
TEST(PrivateDataTest, PlantedFilesAndDirectoriesAreRefusedAtOnce) {
  testing::TempDir tmp;
  const std::string outside = tmp.File("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string victim = outside + "/victim.db";
  std::ofstream(victim) << "victim";
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);

  enum class Plant { kFifo, kLinkToVictim, kLinkToMissing };
  struct Case {
    std::string command, name;  // the planted name in the data directory
    Plant plant;
    std::string want;  // after "ferrylink <command>: "; DATA stands for the directory
  } cases[] = {
      {"status", "store.db", Plant::kFifo, "open store: DATA/store.db: not a regular file"},
      {"status", "store.db-shm", Plant::kFifo, "open store: DATA/store.db-shm: not a regular file"},
      {"status", "session.db-wal", Plant::kFifo, "open session db: DATA/session.db-wal: not a regular file"},
      {"status", "store.db", Plant::kLinkToVictim, "open store: DATA/store.db: is a symbolic link"},
      {"status", "store.db-wal", Plant::kLinkToVictim, "open store: DATA/store.db-wal: is a symbolic link"},
      {"status", "session.db", Plant::kLinkToMissing, "open session db: DATA/session.db: is a symbolic link"},
      {"sync", "lock", Plant::kFifo, "data directory: DATA/lock: not a regular file"},
      {"serve", "lock", Plant::kLinkToVictim, "data directory: DATA/lock: is a symbolic link"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " with " + c.name);
    const std::string data = tmp.File("data" + std::to_string(i++));
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const std::string at = data + "/" + c.name;
    switch (c.plant) {
      case Plant::kFifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Plant::kLinkToVictim:
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
        break;
      case Plant::kLinkToMissing:
        ASSERT_EQ(::symlink((outside + "/missing.db").c_str(), at.c_str()), 0);
        break;
    }
    Bounded got = RunBounded({c.command, "--data-dir", data});
    ASSERT_TRUE(got.ended) << "the command blocked";
    EXPECT_EQ(got.outcome.status, 1);
    std::string want = "ferrylink " + c.command + ": " + c.want + "\n";
    want.replace(want.find("DATA"), 4, data);
    EXPECT_EQ(got.outcome.err, want);
  }

  // The directory itself: a link to one of the user's, and one open to all.
  const std::string open = tmp.File("open"), link = tmp.File("link");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  for (const auto& [dir, want] : std::vector<std::pair<std::string, std::string>>{
           {open, open + ": others may write to it (mode 0777); fix it with: chmod 700 " + open},
           {link, link + ": is a symbolic link; give the directory it leads to instead"}}) {
    Bounded got = RunBounded({"status", "--data-dir", dir});
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(got.outcome.status, 1);
    EXPECT_EQ(got.outcome.err, "ferrylink status: data directory: " + want + "\n");
  }
  EXPECT_EQ(Entries(open), std::set<std::string>{});
  EXPECT_EQ(ModeOf(open), 0777u);

  EXPECT_EQ(Entries(outside), std::set<std::string>{"victim.db"});
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_EQ(ModeOf(victim), 0644u);
}

// A second helper on the same data directory would take the linked session
// from the running one: the commands that connect refuse at once, naming
// the one that runs, which keeps its connection and its events; the offline
// commands read beside it.
TEST(PrivateDataTest, OneConnectingHelperPerDataDirectory) {
  testing::TempDir tmp;
  const std::string data = tmp.File("data");
  auto sim =
      testing::SimProcess::Start(WA_SIM_BINARY, {"--generate", "chats=3,messages=12,seed=1", "--log-level", "error"});
  ASSERT_TRUE(sim) << sim.error().message();
  testing::ScopedEnv server("WHATSAPP_SERVER", (*sim)->wire().String());
  auto call = [&](const Json& request) {
    auto r = (*sim)->Call(request);
    EXPECT_TRUE(r) << request.dump() << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
  };

  {
    Helper login({"login", "--data-dir", data, "--idle", "1h"});
    call({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}});
    call({{"cmd", "scan"}});
    ASSERT_TRUE(login.err().WaitForText("Connected. Syncing history"));
    call({{"cmd", "wait"}, {"for", "acked"}});
    login.Signal(SIGINT);
    login.CloseInput();
    ASSERT_EQ(login.Wait(), 0) << login.err().Text();
  }

  Helper serve({"serve", "--data-dir", data});
  call({{"cmd", "wait"}, {"for", "connected"}});
  ASSERT_TRUE(serve.out().WaitForText(R"("type":"connected")"));
  const std::string busy =
      "data directory " + data + " is in use by another ferrylink (process " + std::to_string(serve.pid()) + ")\n";
  for (const char* command : {"sync", "serve", "login", "logout"}) {
    Bounded got = RunBounded({command, "--data-dir", data});
    ASSERT_TRUE(got.ended) << command;
    EXPECT_EQ(got.outcome.status, 1) << command;
    EXPECT_EQ(got.outcome.err, std::string("ferrylink ") + command + ": " + busy);
  }
  Bounded status = RunBounded({"status", "--data-dir", data});
  ASSERT_TRUE(status.ended);
  EXPECT_EQ(status.outcome.status, 0) << status.outcome.err;
  EXPECT_TRUE(status.outcome.out.find("logged in:  true\n") != std::string::npos) << status.outcome.out;

  // The running helper was not disturbed: still its one connection, and a
  // message the phone delivers now reaches it.
  call({{"cmd", "deliver"}, {"chat", "15550100001@s.whatsapp.net"}, {"text", "still here"}, {"id", "LOCK1"}});
  EXPECT_TRUE(serve.out().WaitForText(R"("message_id":"LOCK1")")) << serve.out().Text();
  EXPECT_EQ(serve.out().Text().find(R"("type":"disconnected")"), std::string::npos) << serve.out().Text();
  EXPECT_EQ(serve.out().Text().find("stream_replaced"), std::string::npos) << serve.out().Text();
  serve.Send(R"({"v":1,"type":"shutdown","id":"bye"})");
  serve.CloseInput();
  EXPECT_EQ(serve.Wait(), 0) << serve.err().Text();

  // Its lock went with it.
  Bounded after = RunBounded({"logout", "--data-dir", data});
  ASSERT_TRUE(after.ended);
  EXPECT_EQ(after.outcome.status, 0) << after.outcome.err;
}

// `value` with `add` appended as further sanitizer options.
std::string WithOptions(const char* name, const std::string& add) {
  const char* v = std::getenv(name);
  return std::string(name) + "=" + (v != nullptr && *v != '\0' ? std::string(v) + ":" : "") + add;
}

// A crash leaves no core file, however high the limit the program was
// started with, and the process is not dumpable (which also keeps a core
// handed to a pipe, and other processes' reads of its memory, away).
TEST(PrivateDataTest, ACrashLeavesNoCoreFile) {
  testing::TempDir tmp;
  const std::string cwd = tmp.File("cwd");
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
  const std::string data = tmp.File("data");

  // Everything the child needs is made before fork: it only calls what is
  // safe there. Sanitizers would catch the signal or turn core files off
  // themselves, which would hide what the program does.
  std::vector<std::string> argv_s = {FERRYLINK_BIN, "serve", "--data-dir", data};
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("ASAN_OPTIONS=") && !kv.starts_with("UBSAN_OPTIONS=") && !kv.starts_with("TSAN_OPTIONS="))
      env_s.emplace_back(kv);
  }
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    env_s.push_back(WithOptions(name, "handle_segv=0:disable_coredump=0"));
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct rlimit most {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &most), 0);
  most.rlim_cur = most.rlim_max;
  if (most.rlim_max == 0) GTEST_SKIP() << "core files are forbidden to this run (hard limit 0)";

  int in[2], err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    if (::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &most) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  Capture errText;
  errText.Start(err[0]);
  struct Reaper {
    pid_t pid;
    int in;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ::close(in);
    }
  } reaper{pid, in[1]};

  ASSERT_TRUE(errText.WaitForText("msg=serving")) << errText.Text();
  std::string limits = Read("/proc/" + std::to_string(pid) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max core file size +0 +0 )"))) << limits;
  if (::geteuid() != 0) {
    // The files of a process that is not dumpable belong to root.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the process is dumpable";
  }

  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  ASSERT_TRUE(EndsWithin(pid, errText, kBound));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = -1;
  errText.Join();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status)) << "the system wrote a core dump";
  EXPECT_EQ(Entries(cwd), std::set<std::string>{});
}

}  // namespace
}  // namespace ferrylink::e2e
