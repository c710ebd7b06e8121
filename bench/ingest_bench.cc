// End-to-end ingest: wa-sim generates an account over 5,000 chats, the
// built `ferrylink login --full-history` pairs with it and stores the whole
// history in a fresh store.db. Prints, for each size, the messages stored
// per second from the scan to the moment wa-sim has every history chunk
// acknowledged (the helper acknowledges a chunk once it is stored), and
// the helper's peak resident memory (ru_maxrss of the finished process).
// Figures only; it fails only when the run itself fails.
//
// Usage: ingest_bench [--ferrylink PATH] [messages...]   (default: 100000 1000000)
// --ferrylink runs another build of the helper (an older one, to compare)
// against the same wa-sim.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/sim_process.h"

extern char** environ;

namespace ferrylink {
namespace {

constexpr int kChats = 5000;

struct Figures {
  long messages = 0;
  double seconds = 0;
  long peakKiB = 0;
  bool digitRun = false;  // six or more digits on the helper's standard error
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

long CountMessages(const std::string& path) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

Figures Ingest(const std::string& bin, int messages) {
  auto sim = testing::SimProcess::Start(
      WA_SIM_BINARY,
      {"--generate", fmt::format("chats={},messages={},seed=1", kChats, messages), "--log-level", "warn"});
  if (!sim) Die(sim.error().message());

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("ingest_bench-{}-{}", ::getpid(), messages);
  std::filesystem::create_directories(dir);
  std::string data = (dir / "data").string();
  std::string errPath = (dir / "stderr").string();
  ::setenv("WHATSAPP_SERVER", (*sim)->wire().String().c_str(), 1);

  std::vector<std::string> args = {bin,     "login", "--data-dir",  data,  "--full-history", "--idle", "10m",
                                   "--max", "1h",    "--log-level", "warn"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0) Die("spawn ferrylink");
  posix_spawn_file_actions_destroy(&actions);

  if (auto r = (*sim)->Call({{"cmd", "wait"}, {"for", "qr"}, {"count", 1}, {"timeout", "60s"}}); !r)
    Die(r.error().message());
  auto scan = std::chrono::steady_clock::now();
  if (auto r = (*sim)->Call({{"cmd", "scan"}}); !r) Die(r.error().message());
  if (auto r = (*sim)->Call({{"cmd", "wait"}, {"for", "acked"}, {"timeout", "30m"}}); !r) Die(r.error().message());
  auto stored = std::chrono::steady_clock::now();

  // The interrupt ends the idle wait; the helper prints its summary and
  // exits 0.
  ::kill(pid, SIGINT);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(fmt::format("ferrylink ended with status {:#x}", status));
  (*sim)->Stop();

  Figures f;
  f.messages = CountMessages(data + "/store.db");
  f.seconds = std::chrono::duration<double>(stored - scan).count();
  f.peakKiB = usage.ru_maxrss;
  std::ifstream err(errPath);
  std::stringstream text;
  text << err.rdbuf();
  // The progress lines count stored messages, six digits from 100,000 on;
  // any other run of six digits would be a phone number.
  std::string scanned = std::regex_replace(text.str(), std::regex("[0-9]+ messages stored"), "N messages stored");
  f.digitRun = std::regex_search(scanned, std::regex("[0-9]{6,}"));
  if (!f.digitRun) std::filesystem::remove_all(dir);
  return f;
}

int Run(int argc, char** argv) {
  std::vector<int> sizes;
  std::string bin = FERRYLINK_BIN;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ferrylink" && i + 1 < argc) {
      bin = argv[++i];
      continue;
    }
    sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};

  std::printf("%-10s %-10s %-10s %-12s %-14s %s\n", "generated", "stored", "seconds", "messages/s", "peak RSS MiB",
              "digits on stderr");
  long firstPeak = 0;
  for (int n : sizes) {
    Figures f = Ingest(bin, n);
    std::printf("%-10d %-10ld %-10.2f %-12.0f %-14.1f %s\n", n, f.messages, f.seconds, f.messages / f.seconds,
                f.peakKiB / 1024.0, f.digitRun ? "yes" : "none");
    std::fflush(stdout);
    if (firstPeak == 0) {
      firstPeak = f.peakKiB;
    } else {
      std::printf("  peak growth from the first size: %+.1f%%\n", 100.0 * (f.peakKiB - firstPeak) / firstPeak);
    }
  }
  std::printf(
      "goals: >= 0.6 x the library's own rate in the same run (history_bench), and no slower than the build before "
      "the search index (--ferrylink); peak < 64 MiB, growing at most 20%% from the small to the large size\n");
  return 0;
}

}  // namespace
}  // namespace ferrylink

int main(int argc, char** argv) { return ferrylink::Run(argc, argv); }
