#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>

#include "internal/store/statements.h"
#include "tests/store/fixture.h"

namespace ferrylink::store {
namespace {

using MessagesTest = StoreTest;

std::vector<std::string> Ids(const std::vector<model::Message>& page) {
  std::vector<std::string> ids;
  for (const auto& m : page) ids.push_back(m.MessageID);
  return ids;
}

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back(std::to_string(i));
  return ids;
}

TEST_F(MessagesTest, PagesNewestFirstReturnedOldestFirst) {
  // Stored out of time order, so storage order cannot stand in for time.
  for (int i = 60; i >= 1; --i) Add(Msg("c", std::to_string(i), i % 2 == 0, i * 10));
  struct Case {
    int limit;
    std::optional<std::int64_t> before;
    std::vector<std::string> want;
  } cases[] = {
      {0, std::nullopt, Range(11, 60)}, {-5, std::nullopt, Range(11, 60)},
      {10, 410, Range(31, 40)},  // 410 is the 20th newest; not itself included
      {100, 25, Range(1, 2)},           {10, 10, {}},
  };
  for (const Case& c : cases) {
    std::optional<base::Instant> before;
    if (c.before) before = base::FromUnixMillis(*c.before);
    auto page = store_->GetMessages(ctx_, "c", c.limit, before);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(Ids(*page), c.want) << c.limit;
  }
  auto none = store_->GetMessages(ctx_, "nope", 0, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(MessagesTest, EqualTimesKeepStorageOrderAndPagingNeverRepeats) {
  // Three messages per millisecond, ids in storage order; pages of four
  // end inside such groups.
  for (int i = 0; i < 30; ++i) Add(Msg("c", fmt::format("{:02}", i), false, i / 3));
  auto all = store_->GetMessages(ctx_, "c", 100, std::nullopt);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> stored;
  for (int i = 0; i < 30; ++i) stored.push_back(fmt::format("{:02}", i));
  EXPECT_EQ(Ids(*all), stored);

  std::set<std::string> seen;
  std::optional<base::Instant> before;
  for (int pages = 0; pages < 30; ++pages) {
    auto page = store_->GetMessages(ctx_, "c", 4, before);
    ASSERT_TRUE(page.has_value());
    if (page->empty()) break;
    for (const auto& m : *page) EXPECT_TRUE(seen.insert(m.MessageID).second) << "repeated " << m.MessageID;
    before = page->front().Timestamp;
  }
  EXPECT_FALSE(seen.empty());
}

TEST_F(MessagesTest, SingleMessagesAndTheNewest) {
  using namespace std::chrono;
  base::Instant precise = base::FromUnixMillis(1'700'000'000'000) + nanoseconds(123'456'789);
  model::Message text = Msg("c", "t", false, 0, "text", "hello");
  text.Timestamp = precise;
  Add(text);
  Add(Msg("c", "s", true, 1'700'000'000'500, "system", ""));

  model::Message want = text;
  want.Network = "whatsapp";
  want.Timestamp = base::FromUnixMillis(1'700'000'000'123);
  auto got = store_->GetMessage(ctx_, "c", "t");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);

  auto last = store_->LastMessage(ctx_, "c");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->MessageID, "s");  // every kind counts here
  EXPECT_EQ(Chat("c").LastMessageAt, want.Timestamp);

  Upsert(Update("empty"));
  EXPECT_EQ(store_->LastMessage(ctx_, "empty").error(), ErrNotFound());
  EXPECT_EQ(store_->GetMessage(ctx_, "c", "nope").error(), ErrNotFound());
}

TEST_F(MessagesTest, MessageTimesForOneToOneChats) {
  Add(Msg("p", "1", false, 105));
  Add(Msg("p", "2", true, 100, "media", ""));
  Add(Msg("p", "3", false, 99));
  Add(Msg("p", "4", false, 120, "reaction", "👍"));
  Add(Msg("p", "5", false, 130, "system", "x"));
  Add({.ChatID = "g", .IsGroup = true}, Msg("g", "1", false, 110));
  Add(Msg("q", "1", false, 110, "reaction", "x"));
  Add(Msg("r", "1", true, 200));

  std::vector<std::string> ids = {"g", "p", "q", "unknown", "r"};
  auto times = store_->MessageTimes(ctx_, ids, base::FromUnixMillis(100));
  ASSERT_TRUE(times.has_value()) << times.error().message();
  std::map<std::string, std::vector<base::Instant>> want = {
      {"p", {base::FromUnixMillis(100), base::FromUnixMillis(105)}},
      {"r", {base::FromUnixMillis(200)}},
  };
  EXPECT_EQ(*times, want);

  // No identifiers: an empty map, and no statement runs (so even an ended
  // context does not matter).
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  auto empty = store_->MessageTimes(cancelled.ctx, {}, base::FromUnixMillis(0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(MessagesTest, CountsAndReset) {
  EXPECT_EQ(Counts(), (RowCounts{0, 0}));
  Add(Msg("a", "1", false, 1));
  Add(Msg("a", "2", false, 2));
  Upsert(Update("b"));
  EXPECT_EQ(Counts(), (RowCounts{2, 2}));
  ASSERT_FALSE(store_->Reset(ctx_));
  EXPECT_EQ(Counts(), (RowCounts{0, 0}));
  EXPECT_TRUE(Add(Msg("a", "1", false, 1)));
  EXPECT_EQ(Counts(), (RowCounts{1, 1}));
}

// Reset makes the tables anew: afterwards the file holds exactly the schema
// of a new store (no table, index, trigger or view more or less, an older
// version's search index that waited to be dropped included), with nothing
// in it, and it takes writes and finds them again.
TEST_F(MessagesTest, ResetLeavesTheSchemaOfANewStore) {
  auto schemaOf = [](const std::string& file) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    std::set<std::string> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, '') FROM "
                                 "sqlite_schema",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) rows.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    // And what each plain table holds, the search index's own included.
    std::vector<std::string> tables;
    EXPECT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT name FROM sqlite_schema WHERE type = 'table' AND sql NOT LIKE "
                                 "'CREATE VIRTUAL%'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const std::string& t : tables) {
      EXPECT_EQ(sqlite3_prepare_v2(raw, fmt::format("SELECT count(*) FROM \"{}\"", t).c_str(), -1, &st, nullptr),
                SQLITE_OK);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      rows.insert(fmt::format("rows of {}: {}", t, sqlite3_column_int64(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return rows;
  };
  Add(Msg("a", "1", false, 1, "text", "before the reset"));
  Add(Msg("a", "2", true, 2, "media", "a caption"));
  Upsert(Update("b"));
  ASSERT_TRUE(store_->DBForTesting().Exec(ctx_, "CREATE TABLE search_retired (x)"));
  ASSERT_FALSE(store_->Reset(ctx_));

  auto fresh = Store::Open(ctx_, dir_.File("fresh.db"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  (void)(*fresh)->Close();
  EXPECT_EQ(schemaOf(path()), schemaOf(dir_.File("fresh.db")));
  EXPECT_EQ(Counts(), (RowCounts{0, 0}));
  auto chats = store_->ListChats(ctx_, true, 0);
  ASSERT_TRUE(chats.has_value());
  EXPECT_TRUE(chats->empty());
  auto found = store_->SearchMessages(ctx_, "reset", "", 10, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(found->hits.empty());

  Add(Msg("a", "3", false, 3, "text", "after the reset"));
  found = store_->SearchMessages(ctx_, "reset", "", 10, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].message.MessageID, "3");
  chats = store_->ListChats(ctx_, true, 1);
  ASSERT_TRUE(chats.has_value());
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ((*chats)[0].ChatID, "a");
}

// A Reset that fails part of the way leaves the store as it was, never a
// store emptied of some tables and not of others. The failure is made by a
// view under the name of a table Reset drops, which its drop refuses.
TEST_F(MessagesTest, AFailedResetLeavesTheStoreAsItWas) {
  Add(Msg("a", "1", false, 1, "text", "kept after all"));
  Add(Msg("b", "2", true, 2));
  ASSERT_TRUE(store_->DBForTesting().Exec(ctx_, "CREATE VIEW search_retired AS SELECT 1"));
  EXPECT_TRUE(store_->Reset(ctx_));
  EXPECT_EQ(Counts(), (RowCounts{2, 2}));
  auto found = store_->SearchMessages(ctx_, "kept", "", 10, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->hits.size(), 1u);
}

// Counts keeps the message count between calls and history chunks carry it
// forward; whatever writes in between (this store, a second store on the
// same file, a connection of another program), the numbers must be the ones
// a fresh count gives. A seeded run of every kind of write, checked after
// each one against the single counting statement on a connection of its own.
TEST_F(MessagesTest, CountsStayExactWhateverWritesInBetween) {
  auto second = Store::Open(ctx_, path());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  auto oracle = [&] {
    RowCounts n{-1, -1};
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, std::string(sql::kCounts).c_str(), -1, &st, nullptr), SQLITE_OK);
    if (sqlite3_step(st) == SQLITE_ROW) n = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    sqlite3_finalize(st);
    return n;
  };

  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto chat = [&] { return fmt::format("c{}", pick(6)); };
  auto id = [&] { return fmt::format("m{}", pick(40)); };  // repeats: some writes store nothing
  auto ms = [&] { return static_cast<std::int64_t>(pick(1000)); };
  for (int step = 0; step < 400; ++step) {
    int op = pick(10);
    SCOPED_TRACE(fmt::format("step {} op {}", step, op));
    switch (op) {
      case 0:
      case 1:
      case 2: {
        model::HistoryBatch b;
        for (int c = pick(3) + 1; c > 0; --c) b.Chats.push_back(Update(chat()));
        for (int m = pick(8); m > 0; --m) b.Messages.push_back(Msg(chat(), id(), pick(2) == 0, ms()));
        auto r = store_->ApplyHistory(ctx_, b);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        break;
      }
      case 3:
        Add(Msg(chat(), id(), pick(2) == 0, ms()));
        break;
      case 4:
        ASSERT_FALSE(store_->DeleteMessage(ctx_, chat(), id()));
        break;
      case 5:
        ASSERT_FALSE(store_->ClearChat(ctx_, chat(), base::FromUnixMillis(ms())));
        break;
      case 6:
        ASSERT_TRUE(store_->DeleteChat(ctx_, chat(), base::FromUnixMillis(ms())).has_value());
        break;
      case 7: {
        auto r = (*second)->AddMessage(ctx_, Update("c0"), Msg("c0", id(), false, ms()));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        break;
      }
      case 8:
        ASSERT_EQ(sqlite3_exec(raw, fmt::format("DELETE FROM messages WHERE message_id = 'm{}'", pick(40)).c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        break;
      default:
        if (pick(4) == 0) {
          ASSERT_FALSE(store_->Reset(ctx_));
        }
        break;
    }
    RowCounts want = oracle();
    EXPECT_EQ(Counts(), want);
    auto other = (*second)->Counts(ctx_);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, want);
  }
  sqlite3_close(raw);
}

}  // namespace
}  // namespace ferrylink::store
