#include "bench/store_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "internal/base/context.h"
#include "internal/store/store.h"

namespace ferrylink::bench {

namespace {

namespace fs = std::filesystem;

// Bump when the generated content changes, so stale caches are not reused.
constexpr int kGeneratorVersion = 1;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) Die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// The names of the schema objects `where` selects (a condition on
// sqlite_schema).
std::vector<std::string> SchemaNames(sqlite3* db, const std::string& where) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  std::string sql = "SELECT name FROM sqlite_schema WHERE " + where + " ORDER BY name";
  Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), "read schema");
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  Check(db, sqlite3_finalize(s), "read schema");
  return out;
}

// The store's two tables with their indexes and nothing else, with the
// version of a store written before the schema had one.
void StripToTables(sqlite3* db) {
  DropDerived(db);
  Exec(db, "PRAGMA user_version = 0");
}

// Brings the stripped store up to date the way the store upgrades any older
// one: opening it restores the schema and derives each chat's last turn
// from the messages, and the search index is then built over all of them.
// What the store holds afterwards is what the same rows written through the
// triggers make.
void Derive(const std::string& path) {
  auto s = store::Store::Open(base::Background(), path);
  if (!s) Die("upgrade store: " + s.error().message());
  for (;;) {
    auto p = (*s)->BuildSearchIndex(base::Background(), 100000);
    if (!p) Die("build search index: " + p.error().message());
    if (p->complete) break;
  }
  if (base::Error err = (*s)->Close()) Die("close store: " + err.message());
}

struct ChatPlan {
  std::string id;
  bool group = false;
  double weight = 0;
  double p_me = 0;  // share of the user's own messages
  std::int64_t from = 0, to = 0;
};

struct MessagePlan {
  std::int64_t ts;
  std::uint32_t chat;
  std::uint32_t seed;
  bool from_me;
  char kind;  // t(ext), m(edia), r(eaction), s(ystem)
};

const char* const kWords[] = {"ok",     "see",  "you",   "tomorrow", "thanks", "the",      "meeting", "is",
                              "moved",  "to",   "three", "o'clock",  "can",    "we",       "talk",    "later",
                              "haha",   "sure", "where", "are",      "photos", "from",     "trip",    "great",
                              "dinner", "at",   "eight", "running",  "late",   "sorry",    "call",    "me",
                              "when",   "free", "love",  "it",       "what",   "happened", "nice",    "weekend"};

std::string Text(std::uint32_t seed, char kind, bool from_me) {
  std::mt19937 rng(seed);
  if (kind == 'r') return rng() % 100 < (from_me ? 80u : 90u) ? "👍" : "";
  if (kind == 's') return "";
  if (kind == 'm' && rng() % 2 == 0) return "";
  unsigned roll = rng() % 100;
  std::size_t len = roll < 60 ? 5 + rng() % 36 : roll < 90 ? 40 + rng() % 111 : 150 + rng() % 451;
  std::string out;
  while (out.size() < len) {
    if (!out.empty()) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

void Generate(const std::string& path, const Scale& scale) {
  std::mt19937_64 rng(20240601);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };

  // Chats: about one in seven a group; message counts log-normally spread.
  std::vector<ChatPlan> chats(static_cast<std::size_t>(scale.chats));
  std::lognormal_distribution<double> spread(0.0, 1.3);
  double total_weight = 0;
  for (int i = 0; i < scale.chats; ++i) {
    ChatPlan& c = chats[static_cast<std::size_t>(i)];
    c.group = i % 7 == 3;
    c.id = c.group ? fmt::format("120363{:012}@g.us", 100000 + i)
                   : (i % 20 == 5 ? fmt::format("{:015}@lid", 900000 + i)
                                  : fmt::format("49{:010}@s.whatsapp.net", 1500000000LL + i * 7919LL));
    c.weight = chance(0.01) ? 0 : spread(rng) * (c.group ? 3 : 1);
    if (c.group) {
      c.p_me = chance(0.3) ? 0 : uniform(0.02, 0.2);
    } else {
      c.p_me = chance(0.05) ? 0 : chance(0.03) ? 1 : uniform(0.2, 0.6);
    }
    c.from = kNowMs - kTwoYearsMs + static_cast<std::int64_t>(uniform(0, 0.9) * kTwoYearsMs);
    c.to = kNowMs - static_cast<std::int64_t>(chance(0.5) ? uniform(0, 2) * 86400000 : uniform(2, 120) * 86400000);
    if (c.to <= c.from) c.to = c.from + 86400000;
    total_weight += c.weight;
  }

  std::vector<MessagePlan> plan;
  plan.reserve(static_cast<std::size_t>(scale.messages));
  for (std::uint32_t ci = 0; ci < chats.size(); ++ci) {
    const ChatPlan& c = chats[ci];
    auto n = static_cast<std::int64_t>(std::llround(c.weight / total_weight * static_cast<double>(scale.messages)));
    for (std::int64_t k = 0; k < n; ++k) {
      MessagePlan m;
      m.chat = ci;
      m.ts = c.from + static_cast<std::int64_t>(uniform(0, 1) * static_cast<double>(c.to - c.from));
      m.from_me = chance(c.p_me);
      unsigned roll = static_cast<unsigned>(rng() % 100);
      m.kind = roll < 72 ? 't' : roll < 86 ? 'm' : roll < 95 ? 'r' : 's';
      m.seed = static_cast<std::uint32_t>(rng());
      plan.push_back(m);
    }
  }
  // Top up or trim to the exact count, then store in time order as sync and
  // live delivery would (rowids follow time).
  while (static_cast<std::int64_t>(plan.size()) > scale.messages) plan.pop_back();
  while (static_cast<std::int64_t>(plan.size()) < scale.messages) {
    MessagePlan m = plan[static_cast<std::size_t>(rng() % plan.size())];
    m.ts += static_cast<std::int64_t>(rng() % 60000);
    m.seed = static_cast<std::uint32_t>(rng());
    plan.push_back(m);
  }
  std::sort(plan.begin(), plan.end(), [](const MessagePlan& a, const MessagePlan& b) { return a.ts < b.ts; });

  // The schema exactly as the store creates it, less what the store keeps
  // beside the two tables (its triggers and the tables they fill): the rows
  // go into the tables of a store from before those were added, and the
  // store's own upgrade then derives the rest from them (Derive). Writing a
  // million rows through the triggers took about ten minutes.
  {
    auto s = store::Store::Open(base::Background(), path);
    if (!s) Die("create store: " + s.error().message());
    (void)(*s)->Close();
  }
  sqlite3* db = OpenRaw(path);
  Exec(db, "PRAGMA synchronous = OFF");
  Exec(db, "BEGIN");
  StripToTables(db);
  sqlite3_stmt* ins_chat = nullptr;
  Check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO chats (chat_id, name, is_group, archived, muted_until, unread_count) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           -1, &ins_chat, nullptr),
        "prepare chats");
  for (std::size_t i = 0; i < chats.size(); ++i) {
    const ChatPlan& c = chats[i];
    std::string name = chance(0.03) ? "" : fmt::format("{} {}", c.group ? "Group" : "Contact", i);
    std::int64_t muted = 0;
    if (chance(0.08)) muted = chance(0.5) ? -1 : kNowMs / 1000 + static_cast<std::int64_t>(uniform(-30, 30) * 86400);
    sqlite3_bind_text(ins_chat, 1, c.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins_chat, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins_chat, 3, c.group);
    sqlite3_bind_int(ins_chat, 4, chance(0.1));
    sqlite3_bind_int64(ins_chat, 5, muted);
    sqlite3_bind_int64(ins_chat, 6, chance(0.3) ? static_cast<std::int64_t>(rng() % 20) : 0);
    Check(db, sqlite3_step(ins_chat), "insert chat");
    sqlite3_reset(ins_chat);
  }
  sqlite3_finalize(ins_chat);

  sqlite3_stmt* ins_msg = nullptr;
  Check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO messages (chat_id, message_id, sender_id, from_me, timestamp, kind, text) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &ins_msg, nullptr),
        "prepare messages");
  std::uint64_t n = 0;
  for (const MessagePlan& m : plan) {
    const ChatPlan& c = chats[m.chat];
    std::string id = fmt::format("3EB0{:016X}", ++n);
    std::string sender = m.from_me ? "491700000001@s.whatsapp.net"
                         : c.group ? fmt::format("4915{:08}@s.whatsapp.net", m.seed % 40)
                                   : c.id;
    const char* kind = m.kind == 't' ? "text" : m.kind == 'm' ? "media" : m.kind == 'r' ? "reaction" : "system";
    std::string text = Text(m.seed, m.kind, m.from_me);
    sqlite3_bind_text(ins_msg, 1, c.id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_msg, 2, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_msg, 3, sender.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(ins_msg, 4, m.from_me);
    sqlite3_bind_int64(ins_msg, 5, m.ts);
    sqlite3_bind_text(ins_msg, 6, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_msg, 7, text.c_str(), -1, SQLITE_STATIC);
    Check(db, sqlite3_step(ins_msg), "insert message");
    sqlite3_reset(ins_msg);
  }
  sqlite3_finalize(ins_msg);
  Exec(db, "COMMIT");
  Check(db, sqlite3_close(db), "close");
  Derive(path);
}

}  // namespace

void Exec(sqlite3* db, const char* sql) { Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    Die(fmt::format("open {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory"));
  }
  Exec(db,
       "PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = 1; PRAGMA journal_mode = WAL; PRAGMA temp_store = MEMORY;");
  return db;
}

void DropDerived(sqlite3* db) {
  for (const std::string& t : SchemaNames(db, "type = 'trigger'")) Exec(db, ("DROP TRIGGER \"" + t + "\"").c_str());
  // Virtual tables first: they take their shadow tables with them.
  const std::string others = "type = 'table' AND name NOT IN ('chats', 'messages') AND name NOT LIKE 'sqlite_%'";
  for (const std::string& t : SchemaNames(db, others + " AND sql LIKE 'CREATE VIRTUAL TABLE%'")) {
    Exec(db, ("DROP TABLE \"" + t + "\"").c_str());
  }
  for (const std::string& t : SchemaNames(db, others)) Exec(db, ("DROP TABLE \"" + t + "\"").c_str());
}

std::string EnsureStore(const std::string& cache_dir, const Scale& scale) {
  std::string path =
      (fs::path(cache_dir) / fmt::format("store-v{}-{}x{}.db", kGeneratorVersion, scale.chats, scale.messages))
          .string();
  if (fs::exists(path)) return path;
  std::string tmp = path + ".tmp";
  fs::remove(tmp);
  fs::remove(tmp + "-wal");
  fs::remove(tmp + "-shm");
  std::fprintf(stderr, "generating %s (not measured) ...\n", path.c_str());
  auto start = std::chrono::steady_clock::now();
  Generate(tmp, scale);
  fs::rename(tmp, path);
  std::fprintf(stderr, "generated in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return path;
}

}  // namespace ferrylink::bench
