// `ferrylink serve` over its pipes, on the generated store of 5,000 chats and
// 1,000,000 messages (the store benchmark's, cached in the build directory):
//   - the round trip of "status", of "list_chats" with limit 50 and of one
//     page of "get_messages", each beside the same service call made in
//     this process on the same store; the goal is a round trip within 1.5
//     times the call plus 100 µs;
//   - the round trip of "search_messages", two common words, beside the
//     call; the goal is 20 ms;
//   - the throughput of 10,000 pipelined "get_messages" requests;
//   - the resident memory of the idle helper on that store (goal: under
//     16 MiB), and its threads and open files at the peak of the burst.
// Prints figures and never fails on time.
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/store_fixture.h"
#include "internal/core/service.h"
#include "internal/protocol/records.h"
#include "internal/store/store.h"
#include "testing/spawn.h"

namespace ferrylink::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "serve_bench: %s\n", what.c_str());
  std::exit(1);
}

// A running `ferrylink serve`: requests written to its stdin, replies read
// line by line from its stdout. Log records go to this program's stderr.
class Serve {
 public:
  explicit Serve(const std::string& dataDir) {
    testing::Spawned child =
        testing::Spawn({FERRYLINK_BIN, "serve", "--data-dir", dataDir, "--log-level", "warn"}, {.pipeStderr = false});
    if (child.pid < 0) Die(std::string("spawn " FERRYLINK_BIN ": ") + std::strerror(child.error));
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
  }
  ~Serve() {
    ::close(in_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("write to serve");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line from the helper, without its line feed.
  std::string ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > (1 << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return line;
      }
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("serve ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next reply; events (lines without an id) are passed over.
  std::string ReadReply() {
    for (;;) {
      std::string line = ReadLine();
      if (line.find(R"("id":)") != std::string::npos) return line;
    }
  }

  // One request and its reply; the reply must be "ok".
  std::string RoundTrip(const std::string& line) {
    Write(line);
    std::string reply = ReadReply();
    if (reply.find(R"("type":"ok")") == std::string::npos) Die("request failed: " + reply);
    return reply;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// A field of /proc/<pid>/status, such as "VmRSS" (in kB) or "Threads".
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long OpenFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

struct Pair {
  std::string label;
  double trip = 0, call = 0;  // medians in seconds
};

// Round trip and in-process call back to back, alternating which goes
// first, so that load on the shared machine hits both series alike.
template <class Trip, class Call>
Pair Measure(std::string label, int iterations, Trip trip, Call call) {
  std::vector<double> trips, calls;
  for (int i = 0; i < iterations; ++i) {
    auto time = [](auto& fn) {
      auto start = Clock::now();
      fn();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    if (i % 2 == 0) {
      trips.push_back(time(trip));
      calls.push_back(time(call));
    } else {
      calls.push_back(time(call));
      trips.push_back(time(trip));
    }
  }
  return Pair{std::move(label), Median(trips), Median(calls)};
}

int Main() {
  const std::string store = EnsureStore(FERRYLINK_BENCH_CACHE_DIR, Scale{});
  const std::string dataDir = std::string(FERRYLINK_BENCH_CACHE_DIR) + "/serve-data";
  fs::remove_all(dataDir);
  fs::create_directories(dataDir);
  // The helper reads a copy: a store of an older version is upgraded on
  // open, and its search index is built here before the helper starts, so
  // that the cached store stays as generated and search answers at once.
  const std::string served = dataDir + "/store.db";
  fs::copy_file(store, served);
  {
    auto s = store::Store::Open(base::Background(), served);
    if (!s) Die(s.error().message());
    auto start = Clock::now();
    for (;;) {
      auto p = (*s)->BuildSearchIndex(base::Background(), 50000);
      if (!p) Die(p.error().message());
      if (p->complete) break;
    }
    std::fprintf(stderr, "search index: built in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - start).count());
    (void)(*s)->Close();
  }

  // Chats to page through: one-to-one and group chats with messages.
  std::vector<std::string> chats;
  {
    sqlite3* db = OpenRaw(store);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT DISTINCT chat_id FROM messages LIMIT 2000", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) chats.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  if (chats.empty()) Die("no chats in " + store);

  Serve serve(dataDir);
  serve.RoundTrip(R"({"v":1,"type":"status","id":"warm"})"
                  "\n");
  const long idleRssKiB = ProcStatus(serve.pid(), "VmRSS");
  const long idleThreads = ProcStatus(serve.pid(), "Threads");

  // The same service calls in this process, on the same store file.
  auto opened = store::Store::Open(base::Background(), served);
  if (!opened) Die(opened.error().message());
  std::shared_ptr<store::Store> st = std::move(*opened);
  std::shared_ptr<core::Service> svc = core::Service::New(st, nullptr, true);
  const base::Context ctx = base::Background();

  std::vector<Pair> pairs;
  pairs.push_back(Measure(
      "status", 400,
      [&] {
        serve.RoundTrip(R"({"v":1,"type":"status","id":"s"})"
                        "\n");
      },
      [&] {
        if (!svc->Status(ctx)) Die("status");
      }));
  pairs.push_back(Measure(
      "list_chats limit 50", 200,
      [&] {
        serve.RoundTrip(R"({"v":1,"type":"list_chats","id":"l","payload":{"limit":50}})"
                        "\n");
      },
      [&] {
        if (!svc->ListChats(ctx, false, 50)) Die("list_chats");
      }));

  // A cheap request, where the pipes, the JSON and the worker thread are
  // most of the cost.
  const std::string pageChat = chats.front();
  const std::string pageLine =
      fmt::format(R"({{"v":1,"type":"get_messages","id":"m","payload":{{"chat_id":"{}","limit":50}}}})", pageChat) +
      "\n";
  pairs.push_back(Measure(
      "get_messages limit 50", 400, [&] { serve.RoundTrip(pageLine); },
      [&] {
        if (!svc->GetMessages(ctx, pageChat, 50, "")) Die("get_messages");
      }));

  // A search of two common words: a first page of 50 of their tens of
  // thousands of hits, the snippets made and sent.
  const std::string searchLine =
      R"({"v":1,"type":"search_messages","id":"q","payload":{"query":"dinner eight","limit":50}})"
      "\n";
  protocol::SearchMessagesRequest searchReq;
  searchReq.Query = "dinner eight";
  searchReq.Limit = 50;
  Pair search = Measure(
      "search_messages 2 words", 101, [&] { serve.RoundTrip(searchLine); },
      [&] {
        if (!svc->SearchMessages(ctx, searchReq)) Die("search_messages");
      });

  // 10,000 get_messages written as fast as the pipe takes them while the
  // replies are read; the burst's peak threads and open files are sampled.
  constexpr int kBurst = 10000;
  std::string burst;
  std::mt19937 rng(7);
  for (int i = 0; i < kBurst; ++i) {
    const std::string& chat = chats[rng() % chats.size()];
    burst +=
        fmt::format(R"({{"v":1,"type":"get_messages","id":"g{}","payload":{{"chat_id":"{}","limit":50}}}})", i, chat);
    burst += '\n';
  }
  std::atomic<bool> done{false};
  long peakThreads = 0, peakFiles = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      peakThreads = std::max(peakThreads, ProcStatus(serve.pid(), "Threads"));
      peakFiles = std::max(peakFiles, OpenFiles(serve.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // sampling, not waiting for a result
    }
  });
  auto start = Clock::now();
  std::thread writer([&] { serve.Write(burst); });
  int failed = 0;
  for (int i = 0; i < kBurst; ++i) {
    std::string reply = serve.ReadReply();
    if (reply.find(R"("type":"ok")") == std::string::npos) {
      if (failed++ == 0) std::fprintf(stderr, "first failure: %s\n", reply.c_str());
    }
  }
  double burstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  done = true;
  sampler.join();
  const long afterRssKiB = ProcStatus(serve.pid(), "VmRSS");

  // The same 10,000 calls one after another in this process.
  start = Clock::now();
  rng.seed(7);
  for (int i = 0; i < kBurst; ++i) {
    if (!svc->GetMessages(ctx, chats[rng() % chats.size()], 50, "")) Die("get_messages");
  }
  double callSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("\n%-22s %12s %12s %8s %14s %s\n", "request", "round trip", "in process", "ratio", "goal", "met");
  for (const Pair& p : pairs) {
    double goal = 1.5 * p.call + 100e-6;
    std::printf("%-22s %10.1fus %10.1fus %8.2f %12.1fus %s\n", p.label.c_str(), p.trip * 1e6, p.call * 1e6,
                p.trip / p.call, goal * 1e6, p.trip <= goal ? "yes" : "no");
  }
  std::printf("%-22s %10.2fms %10.2fms %8.2f %12.2fms %s\n", search.label.c_str(), search.trip * 1e3, search.call * 1e3,
              search.trip / search.call, 20.0, search.trip <= 20e-3 ? "yes" : "no");
  std::printf("\n%d pipelined get_messages (limit 50): %.2f s, %.0f requests/s, %d failed\n", kBurst, burstSeconds,
              kBurst / burstSeconds, failed);
  std::printf("the same calls in process, one at a time: %.2f s, %.0f calls/s; ratio %.2f\n", callSeconds,
              kBurst / callSeconds, burstSeconds / callSeconds);
  std::printf("peak during the burst: %ld threads, %ld open files\n", peakThreads, peakFiles);
  std::printf("resident memory: idle %.1f MiB (goal under 16 MiB: %s, %ld threads), after the burst %.1f MiB\n",
              idleRssKiB / 1024.0, idleRssKiB < 16 * 1024 ? "yes" : "no", idleThreads, afterRssKiB / 1024.0);
  return 0;
}

}  // namespace
}  // namespace ferrylink::bench

int main() { return ferrylink::bench::Main(); }
