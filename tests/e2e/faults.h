// What the fault tests (a killed program, dropped connections) share: a
// wa-sim with a generated account, a clean full-history sync of it as the
// reference every faulty run is compared with, a seeded random source whose
// seed is printed for a replay, and reading a store.db as the next run of
// the program would find it.
//
// Environment: FERRYLINK_SOAK_ITERATIONS sets how many faults a test
// injects (a few by default; `make soak` asks for 50); FERRYLINK_SOAK_SEED
// replays a run's random choices (the moments of faults still depend on the
// machine's timing, so a replay is close, not exact).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/sim_call.h"
#include "testing/sim_process.h"
#include "testing/sqlite_rows.h"
#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {

using Json = nlohmann::ordered_json;

// The account every fault test syncs: a few thousand messages in small
// chunks, so that a sync is a few dozen transactions of some hundred rows
// each and a fault lands inside one as often as between two.
inline const std::vector<std::string> kAccountArgs = {"--generate", "chats=40,messages=4000,seed=11", "--chunk-bytes",
                                                      "16384"};

// Text of a progress line the online commands print for every stored chunk.
inline constexpr char kProgress[] = "history sync (";

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

inline int SoakIterations(int fallback) { return std::max(1, EnvInt("FERRYLINK_SOAK_ITERATIONS", fallback)); }

// The seed of this run's random choices, printed so that a failure can be
// replayed.
inline std::uint64_t SoakSeed() {
  std::uint64_t seed;
  if (const char* v = std::getenv("FERRYLINK_SOAK_SEED"); v != nullptr && *v != '\0') {
    seed = std::strtoull(v, nullptr, 10);
  } else {
    seed = std::random_device{}();
  }
  std::cout << "seed " << seed << " (replay with FERRYLINK_SOAK_SEED=" << seed << ")" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// Rows of `sql` on a copy of the database at `path` with its write-ahead
// log, each row's columns joined by "|". A copy, so that opening it (which
// recovers a log left by a killed process) leaves the original as the next
// run of the program finds it.
class Snapshot {
 public:
  explicit Snapshot(const std::string& path) {
    namespace fs = std::filesystem;
    path_ = dir_.File(fs::path(path).filename().string());
    for (const char* side : {"", "-wal"}) {
      std::error_code ec;
      if (fs::exists(path + side)) fs::copy_file(path + side, path_ + side, ec);
      if (ec) ADD_FAILURE() << "copy " << path << side << ": " << ec.message();
    }
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path_;
  }
  ~Snapshot() { sqlite3_close(db_); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::vector<std::string> Rows(const std::string& sql) const { return testing::Rows(db_, sql); }

  // "ok" for a sound database, else SQLite's list of what is wrong.
  std::string Integrity() const {
    std::vector<std::string> rows = Rows("PRAGMA integrity_check");
    std::string out;
    for (const std::string& r : rows) out += (out.empty() ? "" : "\n") + r;
    return out;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

inline constexpr char kMessageKeys[] = "SELECT chat_id || ' ' || message_id FROM messages ORDER BY rowid";
inline constexpr char kMessageRows[] =
    "SELECT chat_id, message_id, sender_id, from_me, timestamp, kind, text FROM messages ORDER BY chat_id, message_id";
// Not the name: a chunk handled again once the contacts' names are known
// names a chat that a clean sync leaves nameless, and rightly so.
inline constexpr char kChatRows[] =
    "SELECT chat_id, is_group, archived, muted_until, unread_count FROM chats ORDER BY chat_id";

// A clean full-history sync of the account: what a faulty run must end
// with, and after which chunk the store held which messages.
struct Reference {
  std::vector<std::string> keys;      // "chat message" in the order they were stored
  std::vector<std::size_t> totals;    // messages stored after each chunk
  std::vector<std::string> messages;  // kMessageRows
  std::vector<std::string> chats;     // kChatRows

  // The number of chunks whose messages are all stored and of which none
  // is not, or nullopt when the stored `keys` are no such prefix (a chunk
  // half stored, a message lost or invented).
  std::optional<std::size_t> WholeChunks(const std::vector<std::string>& stored) const {
    const std::size_t n = stored.size();
    auto at = std::find(totals.begin(), totals.end(), n);
    if (n != 0 && at == totals.end()) return std::nullopt;
    if (n > keys.size()) return std::nullopt;
    std::set<std::string> want(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
    if (std::set<std::string>(stored.begin(), stored.end()) != want) return std::nullopt;
    // Chunks that add nothing (names only) count as stored too.
    return static_cast<std::size_t>(std::count_if(totals.begin(), totals.end(), [&](std::size_t t) { return t <= n; }));
  }
  // Chunks still to come after a state of `stored` messages.
  std::size_t Remaining(std::size_t stored) const {
    return static_cast<std::size_t>(
        std::count_if(totals.begin(), totals.end(), [&](std::size_t t) { return t > stored; }));
  }
};

// Lines of `want` missing from `got` and lines of `got` not in `want`, at
// most a few of each: a readable account of two large row lists.
inline std::string RowDiff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::multiset<std::string> w(want.begin(), want.end()), g(got.begin(), got.end());
  std::string out;
  int shown = 0;
  for (const std::string& r : w) {
    if (g.count(r) < w.count(r) && shown++ < 5) out += "  missing: " + r + "\n";
  }
  shown = 0;
  for (const std::string& r : g) {
    if (w.count(r) < g.count(r) && shown++ < 5) out += "  extra:   " + r + "\n";
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Phone numbers never reach standard error, whatever a fault did.
    static const std::regex digitRun("[0-9]{6,}");
    for (const std::string& err : stderrs_) {
      EXPECT_FALSE(std::regex_search(err, digitRun)) << err;
    }
  }

  void StartSim() {
    std::vector<std::string> args = kAccountArgs;
    args.insert(args.end(), {"--log-level", "error"});
    auto sim = testing::SimProcess::Start(WA_SIM_BINARY, std::move(args));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    server_ = std::make_unique<testing::ScopedEnv>("WHATSAPP_SERVER", sim_->wire().String());
  }

  Json Sim(const Json& request) { return testing::Must(*sim_, request); }
  // Blocks until wa-sim sees `what` (for `device`), with a generous net.
  void SimWait(const std::string& what, const std::string& device, std::size_t count = 0) {
    Json req = {{"cmd", "wait"}, {"for", what}, {"timeout", "120s"}};
    if (!device.empty()) req["device"] = device;
    if (count > 0) req["count"] = count;
    Sim(req);
  }

  std::unique_ptr<Helper> Run(const std::string& data, const std::string& command, std::vector<std::string> flags) {
    std::vector<std::string> args = {command, "--data-dir", data};
    args.insert(args.end(), flags.begin(), flags.end());
    return std::make_unique<Helper>(args);
  }
  // Ends the program the hard way, as a crash or a power cut would.
  void Kill(Helper& h) {
    h.Signal(SIGKILL);
    EXPECT_EQ(h.Wait(), -1);
    stderrs_.push_back(h.err().Text());
  }
  // Interrupts the program's idle wait and expects a clean end.
  void Interrupt(Helper& h) {
    h.Signal(SIGINT);
    h.CloseInput();
    EXPECT_EQ(h.Wait(), 0) << h.err().Text();
    stderrs_.push_back(h.err().Text());
  }

  // Starts `login --full-history` in `data` and scans its code; returns the
  // program once it is connected, and the new device in `device`.
  std::unique_ptr<Helper> StartLogin(const std::string& data, std::string& device) {
    std::unique_ptr<Helper> h = Run(data, "login", {"--full-history", "--idle", "1h"});
    SimWait("qr", "", 1);
    device = Sim({{"cmd", "scan"}}).value("device", "");
    EXPECT_TRUE(h->err().WaitForText("Connected. Syncing history")) << h->err().Text();
    return h;
  }

  // Syncs the account cleanly into `data` and reads the reference from it.
  Reference CleanSync(const std::string& data) {
    std::string device;
    std::unique_ptr<Helper> h = StartLogin(data, device);
    SimWait("acked", device);
    Interrupt(*h);
    Reference ref;
    static const std::regex progress(R"(history sync \([a-z_]+\): \d+% \S+ \d+ chats, (\d+) messages stored)");
    for (const std::string& line : h->err().Lines()) {
      std::smatch m;
      if (std::regex_match(line, m, progress)) ref.totals.push_back(std::stoul(m[1]));
    }
    Snapshot store(data + "/store.db");
    ref.keys = store.Rows(kMessageKeys);
    ref.messages = store.Rows(kMessageRows);
    ref.chats = store.Rows(kChatRows);
    EXPECT_FALSE(ref.totals.empty()) << h->err().Text();
    EXPECT_EQ(ref.totals.empty() ? 0 : ref.totals.back(), ref.keys.size());
    return ref;
  }

  // The store and the session in `data` are sound; returns the stored
  // message keys.
  std::vector<std::string> CheckSound(const std::string& data) {
    Snapshot session(data + "/session.db");
    EXPECT_EQ(session.Integrity(), "ok") << "session.db";
    Snapshot store(data + "/store.db");
    EXPECT_EQ(store.Integrity(), "ok") << "store.db";
    EXPECT_EQ(store.Rows("SELECT count(*) FROM messages WHERE chat_id NOT IN (SELECT chat_id FROM chats)"),
              std::vector<std::string>{"0"})
        << "messages without their chat";
    return store.Rows(kMessageKeys);
  }

  // The store in `data` holds what the reference holds, row for row.
  void ExpectSameAsReference(const std::string& data, const Reference& ref) {
    Snapshot store(data + "/store.db");
    std::vector<std::string> messages = store.Rows(kMessageRows), chats = store.Rows(kChatRows);
    EXPECT_EQ(messages.size(), ref.messages.size());
    EXPECT_TRUE(messages == ref.messages) << RowDiff(ref.messages, messages);
    EXPECT_TRUE(chats == ref.chats) << RowDiff(ref.chats, chats);
  }

  // A moment up to `maxMicros` from now, chosen by `rng`: faults land at
  // random points of the work in flight, not at the event awaited last.
  static void RandomPause(std::mt19937_64& rng, int maxMicros) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, maxMicros)(rng)));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<testing::ScopedEnv> server_;
  std::vector<std::string> stderrs_;
};

}  // namespace ferrylink::e2e
