// The store at scale: each operation beside its floor, the same work done
// with bare prepared statements through the SQLite C API, on a generated
// store of 5,000 chats and 1,000,000 messages; and the reads the chat-list
// indexes and the activity walk made faster beside the way they ran before,
// in the same run. Prints Google Benchmark's lines (with the medians as
// counters) and then tables of medians, ratios and goals. Never fails on
// time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <tuple>

#include "bench/store_fixture.h"
#include "internal/store/statements.h"
#include "internal/store/store.h"
#include "testing/pending_oracle.h"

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
  // A copy of the store without the indexes the chat reads and the activity
  // walk brought, nor the search index and the chats' last turns, as a store
  // stood before they were added: the "before" of the activity figures.
  std::unique_ptr<store::Store> before;
  // A copy without only the search index and the chats' last turns (their
  // triggers and tables): the "before" of the history writes, which the
  // older indexes cost as much now as then.
  std::unique_ptr<store::Store> history_before;
  // A copy whose triggers the history figures set one kind at a time, to
  // tell what each costs; `triggers` are the store's own, as (name, SQL).
  std::unique_ptr<store::Store> split;
  sqlite3* split_raw = nullptr;
  std::vector<std::pair<std::string, std::string>> triggers;
  // Chunks of older history stored in `store` (even) and `history_before`
  // (odd), each delivered again by the re-delivery figure.
  std::vector<model::HistoryBatch> delivered;
  // The same copy through a pool of its own, for the chat reads as they ran
  // before (namespace before).
  std::unique_ptr<base::sqlite::DB> before_db;
  sqlite3* raw = nullptr;
  std::vector<std::string> sample_chats;  // for GetChat
  std::vector<std::string> noted_chats;   // chats whose last message is incoming
  // (chat, before): the newest page of chats with at least one page, and
  // page 21 of chats with 2,000 messages or more.
  std::vector<std::pair<std::string, std::int64_t>> first_pages, deep_pages;
  std::vector<std::string> times_chats;  // 100 one-to-one chats
  std::vector<std::string> busy_chats;   // the 100 one-to-one chats with the most text and media
  std::vector<std::string> write_chats;  // chats that writes go to
  std::int64_t next_id = 0;              // fresh message ids for the writes
  std::string rare_chat;                 // a chat of few text messages, for search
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

// ---- Paired measurement ----
//
// The machine is shared, so each iteration runs the store operation and its
// floor back to back on the same input, alternating which goes first, and
// the medians of the two series are compared. Load that comes and goes then
// hits both sides alike, and neither side profits from pages the other one
// warmed more often than the other way round.

using Clock = std::chrono::steady_clock;

struct Figure {
  std::string label;
  double goal = 0;               // 0: no goal
  double ours = -1, floor = -1;  // medians in seconds
  bool before_after = false;     // floor is the way it ran before, not a bare statement
};
std::vector<Figure> figures;
std::map<std::string, double> singles;  // unpaired figures: medians in seconds

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Ours, class Floor>
void Paired(State& st, std::size_t figure, Ours ours, Floor floor) {
  std::vector<double> a, b;
  std::size_t i = 0;
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (i % 2 == 0) {
      ours(i);
    } else {
      floor(i);
    }
    auto t1 = Clock::now();
    if (i % 2 == 0) {
      floor(i);
    } else {
      ours(i);
    }
    auto t2 = Clock::now();
    double first = std::chrono::duration<double>(t1 - t0).count();
    double second = std::chrono::duration<double>(t2 - t1).count();
    a.push_back(i % 2 == 0 ? first : second);
    b.push_back(i % 2 == 0 ? second : first);
    st.SetIterationTime(first + second);
    ++i;
  }
  Figure& f = figures[figure];
  f.ours = Median(a);
  f.floor = Median(b);
  st.counters["ferrylink_us"] = f.ours * 1e6;
  st.counters["floor_us"] = f.floor * 1e6;
  st.counters["ratio"] = f.ours / f.floor;
}

template <class T>
void Must(const base::Result<T>& r) {
  if (!r) {
    std::fprintf(stderr, "store_bench: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

void Must(const base::Error& err) {
  if (err) {
    std::fprintf(stderr, "store_bench: %s\n", err.message().c_str());
    std::exit(1);
  }
}

// ---- Reads ----

void ListChats(State& st, std::size_t fig, bool archived, int limit) {
  Stmt s(env->raw, store::sql::kListChats);
  Paired(
      st, fig, [&](std::size_t) { Must(env->store->ListChats(kCtx, archived, limit)); },
      [&](std::size_t) { benchmark::DoNotOptimize(s.Bind(1, archived).Bind(2, limit > 0 ? limit : -1).Drain()); });
}

void GetChat(State& st, std::size_t fig, const std::vector<std::string>* ids) {
  Stmt s(env->raw, store::sql::kGetChat);
  auto id = [&](std::size_t i) -> const std::string& { return (*ids)[i % ids->size()]; };
  Paired(
      st, fig, [&](std::size_t i) { Must(env->store->GetChat(kCtx, id(i))); },
      [&](std::size_t i) { benchmark::DoNotOptimize(s.Bind(1, id(i)).Drain()); });
}

void GetMessages(State& st, std::size_t fig, const std::vector<std::pair<std::string, std::int64_t>>* pages) {
  Stmt s(env->raw, store::sql::kPage);
  Paired(
      st, fig,
      [&](std::size_t i) {
        const auto& [chat, before] = (*pages)[i % pages->size()];
        std::optional<base::Instant> bound;
        if (before != std::numeric_limits<std::int64_t>::max()) bound = base::FromUnixMillis(before);
        Must(env->store->GetMessages(kCtx, chat, 50, bound));
      },
      [&](std::size_t i) {
        const auto& [chat, before] = (*pages)[i % pages->size()];
        benchmark::DoNotOptimize(s.Bind(1, chat).Bind(2, before).Bind(3, 50).Drain());
      });
}

void MessageTimes(State& st, std::size_t fig) {
  Stmt s(env->raw, store::sql::TimesStatement(env->times_chats.size()));
  const std::int64_t since = kNowMs - kTwoYearsMs;
  Paired(
      st, fig,
      [&](std::size_t) { Must(env->store->MessageTimes(kCtx, env->times_chats, base::FromUnixMillis(since))); },
      [&](std::size_t) {
        int n = 0;
        for (const auto& id : env->times_chats) s.Bind(++n, id);
        benchmark::DoNotOptimize(s.Bind(n + 1, since).Drain());
      });
}

void Counts(State& st, std::size_t fig) {
  Stmt s(env->raw, store::sql::kCounts);
  Paired(
      st, fig, [&](std::size_t) { Must(env->store->Counts(kCtx)); },
      [&](std::size_t) { benchmark::DoNotOptimize(s.Drain()); });
}

// The single pending statement over every chat, or filtered to one chat
// whose last message is incoming. Not paired: it has no floor of its own.
void PendingStatement(State& st, const char* name, bool per_chat) {
  Stmt s(env->raw, testing::kPendingOracle);
  std::vector<double> times;
  std::size_t i = 0;
  for (auto _ : st) {
    std::string_view chat = per_chat ? std::string_view(env->noted_chats[i++ % env->noted_chats.size()]) : "";
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(s.Bind(1, chat).Bind(2, 3).Drain());
    double t = std::chrono::duration<double>(Clock::now() - t0).count();
    times.push_back(t);
    st.SetIterationTime(t);
  }
  singles[name] = Median(times);
}

// ---- Before and after ----

// The chat reads exactly as the store ran them before the chat-list work,
// kept here so that "before" stays put however the store reads now: the
// list (or single-chat) statement, then, in one transaction, a walk through
// the messages of each chat whose last message is incoming, newest first
// along messages_chat_ts, until the user's newest own turn. Through the same
// pool layer and into the same model objects as the store, on the copy
// without the new indexes.
namespace before {

constexpr std::string_view kWalk =
    "SELECT timestamp, from_me = 1 AND (kind IN ('text', 'media') OR (kind = 'reaction' AND text <> '')), "
    "from_me = 0 AND kind IN ('text', 'media'), kind, text "
    "FROM messages WHERE chat_id = ? ORDER BY timestamp DESC, rowid DESC";

struct Candidate {
  std::int64_t timestamp;
  std::string kind;
  std::string text;
};

std::vector<model::PendingMessage> Pending(base::sqlite::Executor& db, const std::string& chat) {
  auto rows = db.Query(kCtx, kWalk, chat);
  Must(rows);
  std::vector<Candidate> newest;
  std::int64_t threshold = -1;
  while (rows->Next()) {
    bool own = false, incoming = false;
    Candidate c;
    Must(rows->Scan(c.timestamp, own, incoming, c.kind, c.text));
    if (own) {
      threshold = c.timestamp;
      break;
    }
    if (newest.size() >= 3) {
      if (c.timestamp < newest.back().timestamp && newest.back().timestamp > -1) break;
      continue;
    }
    if (incoming) newest.push_back(std::move(c));
  }
  std::vector<model::PendingMessage> out;
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    if (it->timestamp > threshold) out.push_back(model::PendingMessage{std::move(it->kind), model::Shorten(it->text)});
  }
  return out;
}

model::Chat Scan(base::sqlite::Scanner& row) {
  model::Chat c;
  std::int64_t muted_until = 0;
  std::optional<std::int64_t> last_at;
  std::optional<bool> last_from_me;
  Must(row.Scan(c.ChatID, c.Name, c.IsGroup, c.Archived, muted_until, c.UnreadCount, last_at, last_from_me,
                c.UserHasSent));
  c.Network = model::kNetwork;
  c.Muted = muted_until == -1 || muted_until > kNowMs / 1000;
  if (last_at) {
    c.LastMessageAt = base::FromUnixMillis(*last_at);
    c.LastMessageFromMe = last_from_me.value_or(false);
  }
  return c;
}

// Several chats in one transaction, a single one without.
void FillPending(std::vector<model::Chat>& chats) {
  std::vector<model::Chat*> noted;
  for (model::Chat& c : chats) {
    c.PendingMessages.emplace();
    if (c.LastMessageAt && !c.LastMessageFromMe) noted.push_back(&c);
  }
  if (noted.empty()) return;
  if (noted.size() == 1) {
    noted.front()->PendingMessages = Pending(*env->before_db, noted.front()->ChatID);
    return;
  }
  auto tx = env->before_db->Begin(kCtx);
  Must(tx);
  for (model::Chat* c : noted) c->PendingMessages = Pending(*tx, c->ChatID);
  Must(tx->Rollback());
}

std::vector<model::Chat> ListChats() {
  std::vector<model::Chat> chats;
  {
    auto rows = env->before_db->Query(kCtx, store::sql::kListChats, true, -1);
    Must(rows);
    while (rows->Next()) chats.push_back(Scan(*rows));
  }
  FillPending(chats);
  return chats;
}

model::Chat GetChat(const std::string& id) {
  auto row = env->before_db->QueryRow(kCtx, store::sql::kGetChat, id);
  std::vector<model::Chat> one{Scan(row)};
  FillPending(one);
  return std::move(one.front());
}

}  // namespace before

void ListChatsBefore(State& st, std::size_t fig) {
  Paired(
      st, fig, [&](std::size_t) { Must(env->store->ListChats(kCtx, true, 0)); },
      [&](std::size_t) { benchmark::DoNotOptimize(before::ListChats()); });
}

void GetChatBefore(State& st, std::size_t fig, const std::vector<std::string>* ids) {
  auto id = [&](std::size_t i) -> const std::string& { return (*ids)[i % ids->size()]; };
  Paired(
      st, fig, [&](std::size_t i) { Must(env->store->GetChat(kCtx, id(i))); },
      [&](std::size_t i) { benchmark::DoNotOptimize(before::GetChat(id(i))); });
}

// get_activity's store work over the default two years: the walk from day
// to day, against every message time read and turned into days as the
// service did before (MessageTimes, then model::Day per time), on the store
// as it stood before (`plain_store`) or on the same store.
void Activity(State& st, std::size_t fig, const std::vector<std::string>* chats, bool plain_before) {
  const base::Instant since = base::FromUnixMillis(kNowMs - kTwoYearsMs);
  const base::TimeZone zone = base::TimeZone::Local();
  store::Store* plain = plain_before ? env->before.get() : env->store.get();
  Paired(
      st, fig, [&](std::size_t) { Must(env->store->ActivityDays(kCtx, *chats, since, zone)); },
      [&](std::size_t) {
        auto times = plain->MessageTimes(kCtx, *chats, since);
        Must(times);
        std::map<std::string, std::vector<std::int64_t>> days;
        for (const auto& [chat, instants] : *times) {
          std::vector<std::int64_t>& d = days[chat];
          for (base::Instant t : instants) {
            std::int64_t day = model::Day(t, zone);
            if (d.empty() || d.back() != day) d.push_back(day);
          }
        }
        benchmark::DoNotOptimize(days);
      });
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

constexpr std::string_view kPlainInsert =
    "INSERT INTO messages (chat_id, message_id, sender_id, from_me, timestamp, kind, text) VALUES (?, ?, ?, ?, ?, ?, "
    "?)";

void InsertPlain(Stmt& ins, const model::Message& m) {
  ins.Bind(1, m.ChatID).Bind(2, m.MessageID).Bind(3, m.SenderID).Bind(4, m.FromMe);
  ins.Bind(5, base::UnixMillis(m.Timestamp)).Bind(6, m.Kind).Bind(7, m.Text).Drain();
}

// An incoming text for an existing chat, one transaction each.
void AddMessage(State& st, std::size_t fig) {
  Stmt begin(env->raw, "BEGIN"), commit(env->raw, "COMMIT"), ins(env->raw, kPlainInsert);
  auto next = [&] {
    std::int64_t n = env->next_id++;
    return NewMessage(env->write_chats[static_cast<std::size_t>(n) % env->write_chats.size()], n);
  };
  Paired(
      st, fig,
      [&](std::size_t) {
        model::Message m = next();
        model::ChatUpdate u;
        u.ChatID = m.ChatID;
        Must(env->store->AddMessage(kCtx, u, m));
      },
      [&](std::size_t) {
        model::Message m = next();
        begin.Drain();
        InsertPlain(ins, m);
        commit.Drain();
      });
}

// What a history chunk holds: 1,000 new messages in ten chats, either
// chats new to the store, each message newer than any stored (every one of
// them becomes its chat's last turn), or stored chats, a hundred messages
// each, oldest first and older than any stored, as the later chunks of a
// full history sync bring them (none of them is a chat's last turn).
enum class Shape { kNewChats, kOlderHistory };

model::HistoryBatch Chunk(Shape shape = Shape::kNewChats) {
  model::HistoryBatch b;
  std::int64_t base_id = env->next_id;
  env->next_id += 1000;
  for (int k = 0; k < 10; ++k) {
    model::ChatUpdate u;
    u.ChatID = shape == Shape::kNewChats
                   ? fmt::format("hist-{}-{}@s.whatsapp.net", base_id, k)
                   : env->write_chats[static_cast<std::size_t>(base_id / 100 + k) % env->write_chats.size()];
    u.Name = "Someone";
    b.Chats.push_back(u);
  }
  for (int i = 0; i < 1000; ++i) {
    if (shape == Shape::kNewChats) {
      b.Messages.push_back(NewMessage(b.Chats[i % 10].ChatID, base_id + i));
    } else {
      model::Message m = NewMessage(b.Chats[i / 100].ChatID, base_id + i);
      m.Timestamp = base::FromUnixMillis(kNowMs - 2 * kTwoYearsMs + base_id + i);
      b.Messages.push_back(std::move(m));
    }
  }
  return b;
}

void ApplyHistory(State& st, std::size_t fig) {
  Stmt begin(env->raw, "BEGIN"), commit(env->raw, "COMMIT"), ins(env->raw, kPlainInsert);
  Stmt chat(env->raw, "INSERT INTO chats (chat_id, name, is_group) VALUES (?, ?, ?)");
  // Chunks are made before the clock runs: two per iteration.
  std::vector<model::HistoryBatch> chunks;
  for (benchmark::IterationCount i = 0; i < 2 * st.max_iterations; ++i) chunks.push_back(Chunk());
  Paired(
      st, fig, [&](std::size_t i) { Must(env->store->ApplyHistory(kCtx, chunks[2 * i])); },
      [&](std::size_t i) {
        const model::HistoryBatch& b = chunks[2 * i + 1];
        begin.Drain();
        for (const auto& u : b.Chats) chat.Bind(1, u.ChatID).Bind(2, u.Name).Bind(3, u.IsGroup).Drain();
        for (const auto& m : b.Messages) InsertPlain(ins, m);
        commit.Drain();
      });
}

// What the search index and the chats' last turns cost history writes:
// chunks of one shape into `ours` and into the copy without them.
void ApplyHistoryBefore(State& st, std::size_t fig, store::Store* ours, Shape shape) {
  std::vector<model::HistoryBatch> chunks;
  for (benchmark::IterationCount i = 0; i < 2 * st.max_iterations; ++i) chunks.push_back(Chunk(shape));
  Paired(
      st, fig, [&](std::size_t i) { Must(ours->ApplyHistory(kCtx, chunks[2 * i])); },
      [&](std::size_t i) { Must(env->history_before->ApplyHistory(kCtx, chunks[2 * i + 1])); });
  if (ours == env->store.get() && shape == Shape::kOlderHistory) env->delivered = std::move(chunks);
}

// Chunks delivered a second time (after a reconnect, say): every message is
// stored already, so nothing is written but the chats' rows. Uses the older
// history the figure before stored, or stores such chunks first when it did
// not run.
void ApplyHistoryAgain(State& st, std::size_t fig) {
  auto n = static_cast<std::size_t>(2 * st.max_iterations);
  while (env->delivered.size() < n) {
    env->delivered.push_back(Chunk(Shape::kOlderHistory));
    store::Store* to = env->delivered.size() % 2 == 1 ? env->store.get() : env->history_before.get();
    Must(to->ApplyHistory(kCtx, env->delivered.back()));
  }
  Paired(
      st, fig,
      [&](std::size_t i) {
        auto r = env->store->ApplyHistory(kCtx, env->delivered[2 * i]);
        Must(r);
        if (r->inserted != 0) Must(base::Error::New("a delivered chunk stored messages again"));
      },
      [&](std::size_t i) { Must(env->history_before->ApplyHistory(kCtx, env->delivered[2 * i + 1])); });
}

// A copy stripped of the search index still takes history chunks as the
// build before the index did: the store's history write finds a build
// under way and leaves the chunk to triggers that are gone.
void WithoutChunkSearch(sqlite3* db) {
  Exec(db,
       "CREATE TABLE search_backfill (id INTEGER PRIMARY KEY CHECK (id = 1), done INTEGER NOT NULL, "
       "upto INTEGER NOT NULL); INSERT INTO search_backfill (id, done, upto) VALUES (1, 0, 0);");
}

// The triggers that keep the chats' last turns, as against those of the
// search index: they name the table they write.
bool KeepsLastTurns(const std::string& trigger_sql) { return trigger_sql.find("chat_last_turn") != std::string::npos; }

// Leaves the split copy with those of the store's triggers that `keep`
// selects; its statements are planned afresh on the changed schema.
template <class Keep>
void KeepTriggers(Keep keep) {
  for (const auto& [name, sql] : env->triggers) {
    Exec(env->split_raw, fmt::format("DROP TRIGGER IF EXISTS \"{}\"", name).c_str());
  }
  for (const auto& [name, sql] : env->triggers) {
    if (keep(sql)) Exec(env->split_raw, sql.c_str());
  }
}

enum class Upkeep { kNone, kLastTurns, kSearch };

// New-chat chunks into the split copy with one kind of trigger, or none
// (its tables are still there), against the copy without the tables too.
// A history chunk does its inserts' upkeep in bulk, with the triggers off:
// the chats' last turns in one statement, the search index in two. The
// split copy keeps that path for the search index (its bulk step then
// records the last turns too, one statement a chunk), and elsewhere shows a
// build under way, which leaves the chunk to the triggers it kept: the
// last turns alone are kept row by row, as during a build.
void ApplyHistorySplit(State& st, std::size_t fig, Upkeep upkeep) {
  KeepTriggers([upkeep](const std::string& sql) {
    return upkeep != Upkeep::kNone && (upkeep == Upkeep::kLastTurns) == KeepsLastTurns(sql);
  });
  const char* step = upkeep == Upkeep::kSearch
                         ? "DELETE FROM search_backfill"
                         : "INSERT OR REPLACE INTO search_backfill (id, done, upto) VALUES (1, 0, 0)";
  Exec(env->split_raw, step);
  ApplyHistoryBefore(st, fig, env->split.get(), Shape::kNewChats);
}

// What the search index costs a history chunk whose messages are older
// than the store's newest and come in no order of time, as a sync of older
// history brings them: the index takes entries in key (time) order, and
// one that goes back writes out what it holds so far.
model::HistoryBatch PastChunk(std::mt19937_64& rng) {
  model::HistoryBatch b = Chunk();
  for (model::Message& m : b.Messages) {
    m.Timestamp = base::FromUnixMillis(kNowMs - static_cast<std::int64_t>(rng() % (2 * 365 * 86400000LL)));
  }
  return b;
}

void ApplyPastHistory(State& st, std::size_t fig) {
  std::mt19937_64 rng(11);
  std::vector<model::HistoryBatch> chunks;
  for (benchmark::IterationCount i = 0; i < 2 * st.max_iterations; ++i) chunks.push_back(PastChunk(rng));
  Paired(
      st, fig, [&](std::size_t i) { Must(env->store->ApplyHistory(kCtx, chunks[2 * i])); },
      [&](std::size_t i) { Must(env->before->ApplyHistory(kCtx, chunks[2 * i + 1])); });
}

// ---- The summary ----

// SearchMessages, first page of 50, on the built index. The fixture's
// texts draw on forty words, so every query has tens of thousands of hits:
// the cost is finding the newest 50 of them. `chat` is "busy" (the chat
// with the most messages), "rare" (one with few) or empty (every chat);
// `pages` pages are read with the cursor before the one measured.
struct SearchFigure {
  std::string label;
  double goal_ms = 0;  // 0: for the record
  double median = -1;  // seconds
};
std::vector<SearchFigure> searchFigures;
std::string searchSizes;  // the index's size, from Setup

void Search(State& st, std::size_t fig, const char* query, const char* chat, int pages) {
  std::string chatID = std::string_view(chat) == "busy"   ? env->busy_chats.front()
                       : std::string_view(chat) == "rare" ? env->rare_chat
                                                          : "";
  std::string cursor;
  for (int i = 0; i < pages; ++i) {
    auto page = env->store->SearchMessages(kCtx, query, chatID, 50, cursor);
    Must(page);
    cursor = page->next_cursor;
  }
  std::vector<double> times;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto page = env->store->SearchMessages(kCtx, query, chatID, 50, cursor);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    Must(page);
    benchmark::DoNotOptimize(page->hits.size());
    st.SetIterationTime(took);
    times.push_back(took);
  }
  searchFigures[fig].median = Median(times);
  st.counters["median_ms"] = searchFigures[fig].median * 1e3;
}

std::string Human(double seconds) {
  if (seconds < 0) return fmt::format("-{}", Human(-seconds));
  if (seconds >= 1) return fmt::format("{:.2f} s", seconds);
  if (seconds >= 1e-3) return fmt::format("{:.2f} ms", seconds * 1e3);
  return fmt::format("{:.1f} µs", seconds * 1e6);
}

void PrintSummary() {
  std::string out =
      fmt::format("\nMedians on {} chats / {} messages (ratio = ferrylink / floor)\n", Scale{}.chats, Scale{}.messages);
  auto table = [&](bool before_after) {
    out += before_after
               ? fmt::format("{:<44} {:>11} {:>11} {:>7} {:>6}\n", "figure", "now", "before", "ratio", "goal")
               : fmt::format("{:<44} {:>11} {:>11} {:>7} {:>6}\n", "figure", "ferrylink", "floor", "ratio", "goal");
    for (const Figure& f : figures) {
      if (f.before_after != before_after || f.ours < 0 || f.floor < 0) continue;
      double ratio = f.ours / f.floor;
      std::string goal = f.goal > 0 ? fmt::format("{:.2f}", f.goal) : "-";
      std::string verdict = f.goal == 0 ? "" : ratio <= f.goal ? "  met" : "  NOT MET";
      out += fmt::format("{:<44} {:>11} {:>11} {:>7.2f} {:>6}{}\n", f.label, Human(f.ours), Human(f.floor), ratio, goal,
                         verdict);
    }
  };
  table(false);
  out += "\nThe same run, now and as it was before (ratio = now / before)\n";
  table(true);
  // The production pending step runs inside ListChats and GetChat; its cost
  // is their excess over the bare chat statements.
  out += "\nPending step: the single statement, and the production form inside the chat reads\n";
  auto line = [&](const char* what, const char* single, std::size_t fig) {
    const Figure& f = figures[fig];
    if (!singles.contains(single) || f.ours < 0) return;
    out += fmt::format("  {:<10} single statement {:>10}   production form {:>10} ({} - {})\n", what,
                       Human(singles[single]), Human(f.ours - f.floor), Human(f.ours), Human(f.floor));
  };
  line("all chats", "pending/all", 0);
  line("one chat", "pending/chat", 3);
  out += "\nSearchMessages, a page of 50 (median)\n";
  for (const SearchFigure& f : searchFigures) {
    if (f.median < 0) continue;
    std::string goal = f.goal_ms > 0 ? fmt::format("{:.0f} ms", f.goal_ms) : "-";
    std::string verdict = f.goal_ms == 0 ? "" : f.median * 1e3 <= f.goal_ms ? "  met" : "  NOT MET";
    out += fmt::format("  {:<42} {:>11} {:>7}{}\n", f.label, Human(f.median), goal, verdict);
  }
  out += searchSizes;
  std::fputs(out.c_str(), stdout);
}

void Setup() {
  fs::path dir = FERRYLINK_BENCH_CACHE_DIR;
  std::string cached = EnsureStore(dir.string(), Scale{});
  // Writes go to a fresh copy so the cached store stays as generated.
  std::string scratch = (dir / "scratch.db").string();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(scratch + suffix);
  fs::copy_file(cached, scratch);

  auto copy = [&](const char* name) {
    std::string path = (dir / name).string();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    fs::copy_file(cached, path);
    return path;
  };
  std::string before = copy("before.db");
  std::string history_before = copy("history-before.db");
  std::string split = copy("split.db");

  env = new Env;
  auto open = [](const std::string& path) {
    auto s = store::Store::Open(kCtx, path);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    return std::move(*s);
  };
  // Opening builds the indexes a store lacks (not measured) and upgrades an
  // older store's search index, whose build follows.
  auto opened = Clock::now();
  env->store = open(scratch);
  double openTook = std::chrono::duration<double>(Clock::now() - opened).count();
  env->raw = OpenRaw(scratch);
  {
    // A generated store has its search index from the start (the fixture
    // builds it as the store's upgrade does); a store of an older version
    // builds it here. Reports what that took and the index's share of the
    // file: the full-text index and the time keys beside the file without
    // them.
    auto t0 = Clock::now();
    for (;;) {
      auto p = env->store->BuildSearchIndex(kCtx, 50000);
      Must(p);
      if (p->complete) break;
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    sqlite3_exec(env->raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    auto mib = [](const char* where) {
      Stmt pages(env->raw, fmt::format("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE {}", where));
      return static_cast<double>(pages.Drain()) / (1 << 20);
    };
    double fts = mib("name LIKE 'messages_fts%'");
    double keys = mib("name IN ('search_keys', 'sqlite_autoindex_search_keys_1')");
    double used = mib("1");
    double file = static_cast<double>(fs::file_size(scratch)) / (1 << 20);
    searchSizes = fmt::format(
        "\nSearch index: store opened in {} (upgrade included), index built in {}\n"
        "  store.db {:.1f} MiB ({:.1f} MiB in use); the index {:.1f} MiB (full text {:.1f}, time keys {:.1f});"
        " without it {:.1f} MiB\n",
        Human(openTook), Human(took), file, used, fts + keys, fts, keys, used - fts - keys);
    std::fputs(searchSizes.c_str(), stderr);
  }

  // The copies lose what they go without behind the open store's back (the
  // store would make it again on opening); the store's statements are
  // planned afresh when the schema changes.
  env->before = open(before);
  sqlite3* drop = OpenRaw(before);
  DropDerived(drop);
  WithoutChunkSearch(drop);
  Exec(drop,
       "DROP INDEX messages_chat_own_talk; DROP INDEX messages_chat_own_reactions; DROP INDEX "
       "messages_chat_turns; DROP INDEX messages_chat_talk;");
  sqlite3_close(drop);
  env->history_before = open(history_before);
  drop = OpenRaw(history_before);
  DropDerived(drop);
  WithoutChunkSearch(drop);
  sqlite3_close(drop);
  env->split = open(split);
  env->split_raw = OpenRaw(split);
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(env->split_raw, "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' ORDER BY name", -1,
                       &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      env->triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                 reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    }
    sqlite3_finalize(s);
  }
  auto before_db = base::sqlite::DB::Open(store::DSN(before));
  Must(before_db);
  env->before_db = std::move(*before_db);

  env->sample_chats = Sample(Column("SELECT chat_id FROM chats ORDER BY chat_id"), 256, 1);
  auto listed = env->store->ListChats(kCtx, true, 0);
  std::vector<std::string> noted;
  for (const auto& c : *listed) {
    if (c.LastMessageAt && !c.LastMessageFromMe) noted.push_back(c.ChatID);
  }
  env->noted_chats = Sample(noted, 256, 2);
  for (const auto& chat :
       Sample(Column("SELECT chat_id FROM messages GROUP BY chat_id HAVING count(*) >= 100 ORDER BY chat_id"), 64, 3)) {
    env->first_pages.emplace_back(chat, std::numeric_limits<std::int64_t>::max());
  }
  // The timestamp of the 1,001st newest message: the bound of page 21.
  Stmt bound(env->raw, "SELECT timestamp FROM messages WHERE chat_id = ? ORDER BY timestamp DESC LIMIT 1 OFFSET 1000");
  for (const auto& chat : Sample(
           Column("SELECT chat_id FROM messages GROUP BY chat_id HAVING count(*) >= 2000 ORDER BY chat_id"), 64, 4)) {
    env->deep_pages.emplace_back(chat, bound.Bind(1, chat).Drain());  // one integer: the sum is the value
  }
  env->times_chats = Sample(Column("SELECT chat_id FROM chats WHERE is_group = 0 ORDER BY chat_id"), 100, 5);
  env->busy_chats = Column(
      "SELECT m.chat_id FROM messages m JOIN chats c ON c.chat_id = m.chat_id WHERE c.is_group = 0 AND m.kind IN "
      "('text', 'media') GROUP BY m.chat_id ORDER BY count(*) DESC, m.chat_id LIMIT 100");
  env->write_chats = Sample(Column("SELECT chat_id FROM chats ORDER BY chat_id"), 500, 6);
  env->rare_chat = Column(
                       "SELECT chat_id FROM messages WHERE kind = 'text' GROUP BY chat_id HAVING count(*) BETWEEN 20 "
                       "AND 60 ORDER BY chat_id LIMIT 1")
                       .at(0);
  std::fprintf(stderr, "%zu of %zu chats have an incoming last message; %zu chats have 2,000+ messages\n", noted.size(),
               listed->size(), env->deep_pages.size());
}

void Teardown() {
  (void)env->before_db->Close();
  (void)env->before->Close();
  (void)env->history_before->Close();
  (void)env->split->Close();
  sqlite3_close(env->split_raw);
  (void)env->store->Close();
  sqlite3_close(env->raw);
  delete env;
}

void Register() {
  auto add = [](const char* name, std::string label, double goal, benchmark::IterationCount n, auto fn, auto... args) {
    std::size_t fig = figures.size();
    figures.push_back(Figure{std::move(label), goal});
    benchmark::RegisterBenchmark(name, fn, fig, args...)->Iterations(n)->UseManualTime()->Unit(benchmark::kMicrosecond);
  };
  // Figure 0 and 3 feed the pending comparison in the summary.
  add("ListChats/all", "ListChats, all 5,000 chats", 1.5, 9, ListChats, true, 0);
  add("ListChats/limit50", "ListChats, limit 50", 1.5, 15, ListChats, false, 50);
  add("GetChat/random", "GetChat, random chats", 2.0, 2001, GetChat, &env->sample_chats);
  add("GetChat/noted", "GetChat, incoming last message", 2.0, 2001, GetChat, &env->noted_chats);
  add("GetMessages/first", "GetMessages, first page", 1.25, 1001, GetMessages, &env->first_pages);
  add("GetMessages/deep", "GetMessages, page 21", 1.25, 1001, GetMessages, &env->deep_pages);
  add("MessageTimes", "MessageTimes, 100 chats, 2 years", 1.25, 31, MessageTimes);
  add("Counts", "Counts", 1.25, 31, Counts);
  auto compare = [&](const char* name, std::string label, double goal, benchmark::IterationCount n, auto fn,
                     auto... args) {
    add(name, std::move(label), goal, n, fn, args...);
    figures.back().before_after = true;
  };
  compare("ListChats/all/before", "ListChats, all 5,000 chats", 0.15, 9, ListChatsBefore);
  compare("GetChat/random/before", "GetChat, random chats", 1.0, 2001, GetChatBefore, &env->sample_chats);
  compare("GetChat/noted/before", "GetChat, incoming last message", 1.0, 2001, GetChatBefore, &env->noted_chats);
  compare("Activity/busiest/before", "get_activity, 100 busiest one-to-one chats", 0.2, 9, Activity, &env->busy_chats,
          true);
  compare("Activity/random/before", "get_activity, 100 random one-to-one chats", 1.0, 15, Activity, &env->times_chats,
          true);
  // The walk against the plain reading on the same indexes, for the record.
  compare("Activity/busiest/same", "get_activity, 100 busiest, plain on same store", 0, 9, Activity, &env->busy_chats,
          false);
  compare("Activity/random/same", "get_activity, 100 random, plain on same store", 0, 15, Activity, &env->times_chats,
          false);
  add("AddMessage", "AddMessage, one at a time", 0, 301, AddMessage);
  add("ApplyHistory", "ApplyHistory, chunks of 1,000", 1.5, 51, ApplyHistory);
  // What the search index and the chats' last turns cost history writes,
  // for three kinds of chunk; and, on the first kind, each kind of upkeep
  // alone. The older history's chunks are the ones delivered again.
  compare("ApplyHistory/new-chats/before", "ApplyHistory, 1,000 in new chats", 1.0, 51, ApplyHistoryBefore,
          env->store.get(), Shape::kNewChats);
  compare("ApplyHistory/older/before", "ApplyHistory, 1,000 older in stored chats", 1.0, 51, ApplyHistoryBefore,
          env->store.get(), Shape::kOlderHistory);
  compare("ApplyHistory/again/before", "ApplyHistory, the same chunks again", 1.0, 51, ApplyHistoryAgain);
  compare("ApplyHistory/new-chats/last-turns", "  new chats, last turns kept only", 0, 51, ApplyHistorySplit,
          Upkeep::kLastTurns);
  compare("ApplyHistory/new-chats/search", "  new chats, search index kept only", 0, 51, ApplyHistorySplit,
          Upkeep::kSearch);
  compare("ApplyHistory/new-chats/neither", "  new chats, neither kept, tables there", 0, 51, ApplyHistorySplit,
          Upkeep::kNone);
  compare("ApplyHistory/past/before", "ApplyHistory, 1,000 older, times shuffled", 0, 51, ApplyPastHistory);
  struct SearchCase {
    const char* name;
    const char* label;
    double goal_ms;
    const char* query;
    const char* chat;
    int pages;
  };
  for (const SearchCase& c : {
           SearchCase{"Search/two-words", "two words", 10, "dinner eight", "", 0},
           SearchCase{"Search/prefix3", "a prefix of 3 letters", 30, "tom", "", 0},
           SearchCase{"Search/rare-pair", "two words, fewer hits", 0, "trip happened", "", 0},
           SearchCase{"Search/two-words/page21", "two words, page 21 by cursor", 0, "dinner eight", "", 20},
           SearchCase{"Search/two-words/busy-chat", "two words, the busiest chat", 0, "dinner eight", "busy", 0},
           SearchCase{"Search/two-words/rare-chat", "two words, a chat of few messages", 0, "dinner eight", "rare", 0},
           SearchCase{"Search/prefix4", "a prefix of 4 letters", 0, "tomo", "", 0},
           SearchCase{"Search/prefix2", "a prefix of 2 letters", 0, "wh", "", 0},
           SearchCase{"Search/word-prefix3", "a word and a prefix of 3", 0, "dinner tom", "", 0},
       }) {
    std::size_t fig = searchFigures.size();
    searchFigures.push_back(SearchFigure{c.label, c.goal_ms});
    benchmark::RegisterBenchmark(c.name, Search, fig, c.query, c.chat, c.pages)
        ->Iterations(31)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("pending/all", PendingStatement, "pending/all", false)
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pending/chat", PendingStatement, "pending/chat", true)
      ->Iterations(15)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace ferrylink::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ferrylink::bench::Setup();
  ferrylink::bench::Register();
  benchmark::RunSpecifiedBenchmarks();
  ferrylink::bench::PrintSummary();
  ferrylink::bench::Teardown();
  benchmark::Shutdown();
  return 0;
}
