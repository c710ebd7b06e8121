// The store at scale: each operation beside its floor, the same work done
// with bare prepared statements through the SQLite C API, on a generated
// store of 5,000 chats and 1,000,000 messages. Prints Google Benchmark's
// figures and then one table of medians, ratios and goals. Never fails on
// time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "bench/store_fixture.h"
#include "internal/store/statements.h"
#include "internal/store/store.h"
#include "tests/store/pending_oracle.h"

namespace ferrylink::bench {
namespace {

namespace fs = std::filesystem;
using benchmark::State;

// A prepared statement used directly: the floor of every figure.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s_, nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  Stmt& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // Steps through every row reading every column; a checksum keeps the
  // reads from being optimised away.
  std::int64_t Drain() {
    std::int64_t sum = 0;
    int rc;
    while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
      for (int c = 0, n = sqlite3_column_count(s_); c < n; ++c) {
        if (sqlite3_column_type(s_, c) == SQLITE_TEXT) {
          const unsigned char* t = sqlite3_column_text(s_, c);
          sum += sqlite3_column_bytes(s_, c) + (t != nullptr ? t[0] : 0);
        } else {
          sum += sqlite3_column_int64(s_, c);
        }
      }
    }
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "step: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return sum;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

struct Env {
  std::unique_ptr<store::Store> store;
  sqlite3* raw = nullptr;
  std::vector<std::string> sample_chats;                         // for GetChat
  std::vector<std::string> noted_chats;                          // chats whose last message is incoming
  std::vector<std::string> page_chats;                           // chats with at least a page
  std::vector<std::pair<std::string, std::int64_t>> deep_pages;  // (chat, before) 1,000 messages back
  std::vector<std::string> times_chats;                          // 100 one-to-one chats
  std::vector<std::string> write_chats;                          // chats that writes go to
  std::int64_t next_id = 0;                                      // fresh message ids for the writes
};
Env* env = nullptr;
const base::Context kCtx = base::Background();

std::vector<std::string> Column(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(env->raw, sql.c_str(), -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  return out;
}

std::vector<std::string> Sample(std::vector<std::string> all, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::min(n, all.size()));
  return all;
}

template <class T>
void Must(const base::Result<T>& r, State& st) {
  if (!r) st.SkipWithError(r.error().message().c_str());
}

// ---- Reads ----

void ListChats(State& st, bool archived, int limit) {
  for (auto _ : st) {
    auto r = env->store->ListChats(kCtx, archived, limit);
    Must(r, st);
    benchmark::DoNotOptimize(r);
  }
}
void FloorListChats(State& st, bool archived, int limit) {
  Stmt s(env->raw, store::sql::kListChats);
  for (auto _ : st) benchmark::DoNotOptimize(s.Bind(1, archived).Bind(2, limit > 0 ? limit : -1).Drain());
}

void GetChat(State& st, const std::vector<std::string>* ids) {
  std::size_t i = 0;
  for (auto _ : st) {
    auto r = env->store->GetChat(kCtx, (*ids)[i++ % ids->size()]);
    Must(r, st);
    benchmark::DoNotOptimize(r);
  }
}
void FloorGetChat(State& st, const std::vector<std::string>* ids) {
  Stmt s(env->raw, store::sql::kGetChat);
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(s.Bind(1, (*ids)[i++ % ids->size()]).Drain());
}

void FirstPage(State& st) {
  std::size_t i = 0;
  for (auto _ : st) {
    auto r = env->store->GetMessages(kCtx, env->page_chats[i++ % env->page_chats.size()], 50, std::nullopt);
    Must(r, st);
    benchmark::DoNotOptimize(r);
  }
}
void FloorFirstPage(State& st) {
  Stmt s(env->raw, store::sql::kPage);
  std::size_t i = 0;
  for (auto _ : st) {
    s.Bind(1, env->page_chats[i++ % env->page_chats.size()]).Bind(2, std::numeric_limits<std::int64_t>::max());
    benchmark::DoNotOptimize(s.Bind(3, 50).Drain());
  }
}

void DeepPage(State& st) {
  std::size_t i = 0;
  for (auto _ : st) {
    const auto& [chat, before] = env->deep_pages[i++ % env->deep_pages.size()];
    auto r = env->store->GetMessages(kCtx, chat, 50, base::FromUnixMillis(before));
    Must(r, st);
    benchmark::DoNotOptimize(r);
  }
}
void FloorDeepPage(State& st) {
  Stmt s(env->raw, store::sql::kPage);
  std::size_t i = 0;
  for (auto _ : st) {
    const auto& [chat, before] = env->deep_pages[i++ % env->deep_pages.size()];
    benchmark::DoNotOptimize(s.Bind(1, chat).Bind(2, before).Bind(3, 50).Drain());
  }
}

void MessageTimes(State& st) {
  for (auto _ : st) {
    auto r = env->store->MessageTimes(kCtx, env->times_chats, base::FromUnixMillis(kNowMs - kTwoYearsMs));
    Must(r, st);
    benchmark::DoNotOptimize(r);
  }
}
void FloorMessageTimes(State& st) {
  std::string sql(store::sql::kTimesHead);
  for (std::size_t i = 1; i < env->times_chats.size(); ++i) sql += store::sql::kTimesMore;
  sql += store::sql::kTimesTail;
  Stmt s(env->raw, sql);
  for (auto _ : st) {
    int n = 0;
    for (const auto& id : env->times_chats) s.Bind(++n, id);
    benchmark::DoNotOptimize(s.Bind(n + 1, kNowMs - kTwoYearsMs).Drain());
  }
}

void Counts(State& st) {
  for (auto _ : st) {
    auto r = env->store->Counts(kCtx);
    Must(r, st);
    benchmark::DoNotOptimize(r);
  }
}
void FloorCounts(State& st) {
  Stmt s(env->raw, store::sql::kCounts);
  for (auto _ : st) benchmark::DoNotOptimize(s.Drain());
}

// The single pending statement over every chat, or filtered to one chat.
void PendingStatement(State& st, bool per_chat) {
  Stmt s(env->raw, store::testing::kPendingOracle);
  std::size_t i = 0;
  for (auto _ : st) {
    std::string_view chat = per_chat ? std::string_view(env->noted_chats[i++ % env->noted_chats.size()]) : "";
    benchmark::DoNotOptimize(s.Bind(1, chat).Bind(2, 3).Drain());
  }
}

// ---- Writes (on the scratch copy) ----

model::Message NewMessage(const std::string& chat, std::int64_t n) {
  model::Message m;
  m.ChatID = chat;
  m.MessageID = fmt::format("bench-{:012}", n);
  m.SenderID = chat;
  m.Timestamp = base::FromUnixMillis(kNowMs + n);
  m.Kind = "text";
  m.Text = "see you tomorrow at the meeting, running a little late";
  return m;
}

void AddMessage(State& st) {
  for (auto _ : st) {
    std::int64_t n = env->next_id++;
    const std::string& chat = env->write_chats[static_cast<std::size_t>(n) % env->write_chats.size()];
    model::ChatUpdate u;
    u.ChatID = chat;
    auto r = env->store->AddMessage(kCtx, u, NewMessage(chat, n));
    Must(r, st);
  }
}

constexpr std::string_view kPlainInsert =
    "INSERT INTO messages (chat_id, message_id, sender_id, from_me, timestamp, kind, text) VALUES (?, ?, ?, ?, ?, ?, "
    "?)";

void InsertPlain(Stmt& ins, const model::Message& m) {
  ins.Bind(1, m.ChatID).Bind(2, m.MessageID).Bind(3, m.SenderID).Bind(4, m.FromMe);
  ins.Bind(5, base::UnixMillis(m.Timestamp)).Bind(6, m.Kind).Bind(7, m.Text).Drain();
}

void FloorAddMessage(State& st) {
  Stmt begin(env->raw, "BEGIN"), commit(env->raw, "COMMIT"), ins(env->raw, kPlainInsert);
  for (auto _ : st) {
    std::int64_t n = env->next_id++;
    const std::string& chat = env->write_chats[static_cast<std::size_t>(n) % env->write_chats.size()];
    model::Message m = NewMessage(chat, n);
    begin.Drain();
    InsertPlain(ins, m);
    commit.Drain();
  }
}

// A history chunk: ten chats new to the store and 1,000 messages among them.
model::HistoryBatch Chunk() {
  model::HistoryBatch b;
  std::int64_t base_id = env->next_id;
  env->next_id += 1000;
  for (int k = 0; k < 10; ++k) {
    model::ChatUpdate u;
    u.ChatID = fmt::format("hist-{}-{}@s.whatsapp.net", base_id, k);
    u.Name = "Someone";
    b.Chats.push_back(u);
  }
  for (int i = 0; i < 1000; ++i) b.Messages.push_back(NewMessage(b.Chats[i % 10].ChatID, base_id + i));
  return b;
}

void ApplyHistory(State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    model::HistoryBatch b = Chunk();
    st.ResumeTiming();
    auto r = env->store->ApplyHistory(kCtx, b);
    Must(r, st);
  }
}
void FloorApplyHistory(State& st) {
  Stmt begin(env->raw, "BEGIN"), commit(env->raw, "COMMIT"), ins(env->raw, kPlainInsert);
  Stmt chat(env->raw, "INSERT INTO chats (chat_id, name, is_group) VALUES (?, ?, ?)");
  for (auto _ : st) {
    st.PauseTiming();
    model::HistoryBatch b = Chunk();
    st.ResumeTiming();
    begin.Drain();
    for (const auto& u : b.Chats) chat.Bind(1, u.ChatID).Bind(2, u.Name).Bind(3, u.IsGroup).Drain();
    for (const auto& m : b.Messages) InsertPlain(ins, m);
    commit.Drain();
  }
}

// ---- The summary ----

struct Pair {
  const char* label;
  const char* ours;
  const char* floor;
  double goal;  // 0: no goal
};

const Pair kPairs[] = {
    {"ListChats, all 5,000 chats", "ListChats/all", "floor/ListChats/all", 1.5},
    {"ListChats, limit 50", "ListChats/limit50", "floor/ListChats/limit50", 1.5},
    {"GetChat (random chats)", "GetChat/random", "floor/GetChat/random", 2.0},
    {"GetChat (incoming last message)", "GetChat/noted", "floor/GetChat/noted", 2.0},
    {"GetMessages, first page", "GetMessages/first", "floor/GetMessages/first", 1.25},
    {"GetMessages, page 21", "GetMessages/deep", "floor/GetMessages/deep", 1.25},
    {"MessageTimes, 100 chats, 2 years", "MessageTimes", "floor/MessageTimes", 1.25},
    {"Counts", "Counts", "floor/Counts", 1.25},
    {"AddMessage, one at a time", "AddMessage", "floor/AddMessage", 0},
    {"ApplyHistory, 1,000 messages", "ApplyHistory", "floor/ApplyHistory", 1.5},
};

std::string Human(double seconds) {
  if (seconds < 0) return fmt::format("-{}", Human(-seconds));
  if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
  if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
  return fmt::format("{:.1f} µs", seconds * 1e6);
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        median_[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::string out = fmt::format("\nMedians on {} chats / {} messages (ratio = ferrylink / floor)\n", Scale{}.chats,
                                  Scale{}.messages);
    out += fmt::format("{:<36} {:>11} {:>11} {:>7} {:>6}  {}\n", "figure", "ferrylink", "floor", "ratio", "goal", "");
    for (const Pair& p : kPairs) {
      auto a = median_.find(p.ours), b = median_.find(p.floor);
      if (a == median_.end() || b == median_.end()) continue;
      double ratio = a->second / b->second;
      std::string goal = p.goal > 0 ? fmt::format("{:.2f}", p.goal) : "-";
      std::string verdict = p.goal == 0 ? "" : ratio <= p.goal ? "met" : "NOT MET";
      out += fmt::format("{:<36} {:>11} {:>11} {:>7.2f} {:>6}  {}\n", p.label, Human(a->second), Human(b->second),
                         ratio, goal, verdict);
    }
    // The production pending step runs inside ListChats and GetChat; its
    // cost shows as their excess over the bare chat statements.
    auto get = [&](const char* name) { return median_.contains(name) ? median_[name] : -1.0; };
    auto line = [&](const char* what, double spec, double ours, double bare) {
      if (spec < 0 || ours < 0 || bare < 0) return;
      out += fmt::format("{}: pending statement {}; production form {} ({} - {})\n", what, Human(spec),
                         ours >= bare ? Human(ours - bare) : "within noise", Human(ours), Human(bare));
    };
    out += "\nPending step, the single statement beside the production form:\n";
    line("  whole list (ListChats all - chat-list statement)", get("pending-statement/all"), get("ListChats/all"),
         get("floor/ListChats/all"));
    line("  one chat (GetChat - single-chat statement)", get("pending-statement/chat"), get("GetChat/noted"),
         get("floor/GetChat/noted"));
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> median_;
};

void Setup() {
  fs::path dir = FERRYLINK_BENCH_CACHE_DIR;
  std::string cached = EnsureStore(dir.string(), Scale{});
  // Writes go to a fresh copy so the cached store stays as generated.
  std::string scratch = (dir / "scratch.db").string();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(scratch + suffix);
  fs::copy_file(cached, scratch);

  env = new Env;
  auto s = store::Store::Open(kCtx, scratch);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  env->store = std::move(*s);
  env->raw = OpenRaw(scratch);

  env->sample_chats = Sample(Column("SELECT chat_id FROM chats ORDER BY chat_id"), 256, 1);
  auto listed = env->store->ListChats(kCtx, true, 0);
  std::vector<std::string> noted;
  for (const auto& c : *listed) {
    if (c.LastMessageAt && !c.LastMessageFromMe) noted.push_back(c.ChatID);
  }
  env->noted_chats = Sample(noted, 256, 2);
  env->page_chats =
      Sample(Column("SELECT chat_id FROM messages GROUP BY chat_id HAVING count(*) >= 100 ORDER BY chat_id"), 64, 3);
  for (const auto& chat : Sample(
           Column("SELECT chat_id FROM messages GROUP BY chat_id HAVING count(*) >= 2000 ORDER BY chat_id"), 64, 4)) {
    // The timestamp of the 1,001st newest message: the bound of page 21.
    Stmt s(env->raw, "SELECT timestamp FROM messages WHERE chat_id = ? ORDER BY timestamp DESC LIMIT 1 OFFSET 1000");
    env->deep_pages.emplace_back(chat, s.Bind(1, chat).Drain());  // one integer: the sum is the value
  }
  env->times_chats = Sample(Column("SELECT chat_id FROM chats WHERE is_group = 0 ORDER BY chat_id"), 100, 5);
  env->write_chats = Sample(Column("SELECT chat_id FROM chats ORDER BY chat_id"), 500, 6);
  std::fprintf(stderr, "%zu of %zu chats have an incoming last message; %zu chats have 2,000+ messages\n", noted.size(),
               listed->size(), env->deep_pages.size());
}

void Register() {
  auto measured = [](benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  measured(benchmark::RegisterBenchmark("ListChats/all", ListChats, true, 0));
  measured(benchmark::RegisterBenchmark("floor/ListChats/all", FloorListChats, true, 0));
  measured(benchmark::RegisterBenchmark("ListChats/limit50", ListChats, false, 50));
  measured(benchmark::RegisterBenchmark("floor/ListChats/limit50", FloorListChats, false, 50));
  measured(benchmark::RegisterBenchmark("GetChat/random", GetChat, &env->sample_chats));
  measured(benchmark::RegisterBenchmark("floor/GetChat/random", FloorGetChat, &env->sample_chats));
  measured(benchmark::RegisterBenchmark("GetChat/noted", GetChat, &env->noted_chats));
  measured(benchmark::RegisterBenchmark("floor/GetChat/noted", FloorGetChat, &env->noted_chats));
  measured(benchmark::RegisterBenchmark("GetMessages/first", FirstPage));
  measured(benchmark::RegisterBenchmark("floor/GetMessages/first", FloorFirstPage));
  measured(benchmark::RegisterBenchmark("GetMessages/deep", DeepPage));
  measured(benchmark::RegisterBenchmark("floor/GetMessages/deep", FloorDeepPage));
  measured(benchmark::RegisterBenchmark("MessageTimes", MessageTimes));
  measured(benchmark::RegisterBenchmark("floor/MessageTimes", FloorMessageTimes));
  measured(benchmark::RegisterBenchmark("Counts", Counts));
  measured(benchmark::RegisterBenchmark("floor/Counts", FloorCounts));
  // Seconds per run: a few runs are enough.
  benchmark::RegisterBenchmark("pending-statement/all", PendingStatement, false)
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("pending-statement/chat", PendingStatement, true)
      ->Iterations(10)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  measured(benchmark::RegisterBenchmark("AddMessage", AddMessage));
  measured(benchmark::RegisterBenchmark("floor/AddMessage", FloorAddMessage));
  measured(benchmark::RegisterBenchmark("ApplyHistory", ApplyHistory));
  measured(benchmark::RegisterBenchmark("floor/ApplyHistory", FloorApplyHistory));
}

}  // namespace
}  // namespace ferrylink::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ferrylink::bench::Setup();
  ferrylink::bench::Register();
  ferrylink::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
