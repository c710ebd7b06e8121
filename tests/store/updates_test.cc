#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/store/fixture.h"

namespace ferrylink::store {
namespace {

using namespace std::chrono_literals;

class UpdatesTest : public StoreTest {
 protected:
  // The stored row of a chat as "name|is_group|archived|muted_until|unread",
  // read beside the store through a connection of the test's own.
  std::string ChatRow(const std::string& id) {
    if (!raw_) {
      auto db = base::sqlite::DB::Open(DSN(path()));
      if (!db) return db.error().message();
      raw_ = std::move(*db);
    }
    std::string name;
    std::int64_t g = 0, a = 0, m = 0, u = 0;
    base::Error err = raw_->QueryRow(ctx_,
                                     "SELECT name, is_group, archived, muted_until, unread_count FROM chats "
                                     "WHERE chat_id = ?",
                                     id)
                          .Scan(name, g, a, m, u);
    if (err) return err.message();
    return fmt::format("{}|{}|{}|{}|{}", name, g, a, m, u);
  }
  std::int64_t Unread(const std::string& id) { return Chat(id).UnreadCount; }

  std::unique_ptr<base::sqlite::DB> raw_;
};

TEST_F(UpdatesTest, UpsertChatWritesOnlyWhatTheUpdateCarries) {
  model::ChatUpdate empty;
  EXPECT_EQ(store_->UpsertChat(ctx_, empty).message(), "chat update without chat_id");
  EXPECT_EQ(Counts(), (RowCounts{0, 0}));

  Upsert(Update("b"));
  EXPECT_EQ(ChatRow("b"), "|0|0|0|0");

  struct Step {
    model::ChatUpdate update;
    std::string want;
  } steps[] = {
      {{.ChatID = "a", .Name = "Ann", .Archived = true, .MutedUntil = 100, .UnreadCount = 3}, "Ann|0|1|100|3"},
      {{.ChatID = "a", .IsGroup = true}, "Ann|1|1|100|3"},
      {{.ChatID = "a", .Name = "Bo", .Archived = false}, "Bo|0|0|100|3"},
      {{.ChatID = "a", .MutedUntil = -1, .UnreadCount = 0}, "Bo|0|0|-1|0"},
  };
  for (const Step& s : steps) {
    Upsert(s.update);
    EXPECT_EQ(ChatRow("a"), s.want);
  }
  EXPECT_FALSE(store_->RenameChat(ctx_, "a", ""));
  EXPECT_EQ(ChatRow("a"), "|0|0|-1|0");
  EXPECT_EQ(store_->RenameChat(ctx_, "nope", "x"), ErrNotFound());
}

TEST_F(UpdatesTest, UnreadCounterFollowsNewTurns) {
  struct Case {
    std::string kind;
    bool from_me;
    std::string text;
    std::int64_t want;  // from 2
  } cases[] = {
      {"text", false, "hi", 3},   {"media", false, "", 3},   {"text", true, "hi", 0},     {"media", true, "", 0},
      {"reaction", true, "👍", 0}, {"reaction", true, "", 2}, {"reaction", false, "👍", 2}, {"system", false, "x", 2},
      {"system", true, "x", 2},   {"poll", false, "x", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string chat = fmt::format("c{}", n++);
    Upsert({.ChatID = chat, .UnreadCount = 2});
    model::Message m = Msg(chat, "m1", c.from_me, 1000, c.kind, c.text);
    EXPECT_TRUE(Add(m));
    EXPECT_EQ(Unread(chat), c.want) << c.kind << " from_me=" << c.from_me << " text=" << c.text;
    // The same message again is not stored and moves nothing.
    EXPECT_FALSE(Add(m));
    EXPECT_EQ(Unread(chat), c.want);
  }
}

TEST_F(UpdatesTest, AddMessageAppliesTheUpdateFirst) {
  EXPECT_TRUE(Add({.ChatID = "a", .UnreadCount = 5}, Msg("a", "m1", false, 1)));
  EXPECT_EQ(Unread("a"), 6);
  // A duplicate still commits its chat update.
  EXPECT_FALSE(Add({.ChatID = "a", .Name = "Ann"}, Msg("a", "m1", false, 1)));
  EXPECT_EQ(ChatRow("a"), "Ann|0|0|0|6");
}

TEST_F(UpdatesTest, FailedAddMessageLeavesNothing) {
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  struct Case {
    base::Context ctx;
    model::ChatUpdate update;
    model::Message message;
    std::string want;
  } cases[] = {
      {ctx_, Update(""), Msg("a", "m", false, 1), "upsert chat: chat update without chat_id"},
      {ctx_, Update("a"), Msg("b", "m", false, 1), "insert message: FOREIGN KEY constraint failed"},
      {cancelled.ctx, Update("a"), Msg("a", "m", false, 1), "context canceled"},
  };
  for (const Case& c : cases) {
    auto r = store_->AddMessage(c.ctx, c.update, c.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Counts(), (RowCounts{0, 0}));
  }
}

TEST_F(UpdatesTest, HistoryChunkStoresOnlyItsOwnChats) {
  Upsert(Update("c"));
  model::HistoryBatch batch;
  batch.Chats = {{.ChatID = "a", .UnreadCount = 4}, Update("b"), {.ChatID = "a", .Name = "Ann"}};
  batch.Messages = {Msg("a", "1", false, 1), Msg("b", "2", false, 2), Msg("c", "3", false, 3), Msg("a", "1", false, 1)};
  auto r = store_->ApplyHistory(ctx_, batch);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (HistoryResult{{"a", "b"}, 2}));
  EXPECT_EQ(Counts(), (RowCounts{3, 2}));
  EXPECT_EQ(ChatRow("a"), "Ann|0|0|0|4");  // counters only from the updates

  r = store_->ApplyHistory(ctx_, batch);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->inserted, 0);
  r = store_->ApplyHistory(ctx_, model::HistoryBatch{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, HistoryResult{});
}

// A chunk that fails anywhere leaves nothing behind: not its chats, not
// the messages written before the failure, not their last turns or search
// entries. Failures are made by test-only objects: a unique index that the
// chunk's second "boom" breaks while its messages go in (with the
// connection's triggers off), and a trigger on the search keys that spins
// until the context ends, in the upkeep after them. Live writes afterwards
// keep their upkeep: the triggers are on again.
TEST_F(UpdatesTest, FailedHistoryChunkRollsBackWhole) {
  ASSERT_TRUE(store_->DBForTesting().Exec(
      ctx_,
      "CREATE UNIQUE INDEX boom ON messages(text) WHERE text = 'boom';"
      "CREATE TRIGGER spin BEFORE INSERT ON search_keys WHEN (SELECT message_id FROM messages WHERE rowid = "
      "NEW.message_rowid) = 'spin' BEGIN SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
      "x + 1 FROM c) SELECT x FROM c); END"));
  Add(Msg("z", "kept", false, 1, "text", "kept"));

  model::HistoryBatch bad_chat;
  bad_chat.Chats = {Update("a"), Update("")};
  bad_chat.Messages = {Msg("a", "1", false, 1)};
  model::HistoryBatch breaking;
  breaking.Chats = {Update("a"), Update("z")};
  breaking.Messages = {Msg("a", "1", false, 1, "text", "boom"), Msg("z", "2", true, 5, "text", "later"),
                       Msg("a", "2", false, 3, "text", "boom")};
  model::HistoryBatch spinning;
  spinning.Chats = {Update("a"), Update("z")};
  spinning.Messages = {Msg("a", "1", false, 1), Msg("z", "2", true, 5, "text", "later"), Msg("a", "spin", false, 3)};

  auto r = store_->ApplyHistory(ctx_, bad_chat);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "upsert chat: chat update without chat_id");

  r = store_->ApplyHistory(ctx_, breaking);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "insert message: UNIQUE constraint failed: messages.text");

  auto timed = base::WithTimeout(ctx_, 1s);
  r = store_->ApplyHistory(timed.ctx, spinning);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "search index: context deadline exceeded");
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));

  EXPECT_EQ(Counts(), (RowCounts{1, 1}));
  EXPECT_EQ(Unread("z"), 1);
  auto listed = store_->ListChats(ctx_, true, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().LastMessageAt, base::FromUnixMillis(1));
  auto found = store_->SearchMessages(ctx_, "later", "", 10, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(found->hits.empty());

  Add(Msg("z", "live", false, 7, "text", "later"));
  listed = store_->ListChats(ctx_, true, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().LastMessageAt, base::FromUnixMillis(7));
  found = store_->SearchMessages(ctx_, "later", "", 10, "");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits.front().message.MessageID, "live");
}

// A history chunk inserts its messages with the triggers off and does
// their insert triggers' work in bulk afterwards (the last turns, the
// search keys and entries): an insert trigger of messages the chunk does
// not know would be skipped by every chunk. Add its bulk form to
// ApplyHistory, then its name here.
TEST_F(UpdatesTest, AHistoryChunkKnowsEveryInsertTriggerOfMessages) {
  std::string names;
  ASSERT_FALSE(store_->DBForTesting()
                   .QueryRow(ctx_,
                             "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = "
                             "'trigger' AND tbl_name = 'messages' AND sql LIKE '% INSERT ON %' ORDER BY name)")
                   .Scan(names));
  EXPECT_EQ(names, "chat_last_turn_insert_newer messages_fts_insert");
}

TEST_F(UpdatesTest, EditsAndDeletions) {
  for (int i = 1; i <= 3; ++i) Add(Msg("a", fmt::format("m{}", i), false, i * 10));
  EXPECT_EQ(Unread("a"), 3);

  EXPECT_FALSE(store_->UpdateMessageText(ctx_, "a", "m2", "edited"));
  auto m = store_->GetMessage(ctx_, "a", "m2");
  ASSERT_TRUE(m.has_value());
  model::Message want = Msg("a", "m2", false, 20, "text", "edited");
  want.Network = "whatsapp";
  EXPECT_EQ(*m, want);
  EXPECT_EQ(store_->UpdateMessageText(ctx_, "a", "nope", "x"), ErrNotFound());

  EXPECT_FALSE(store_->DeleteMessage(ctx_, "a", "nope"));
  EXPECT_FALSE(store_->DeleteMessage(ctx_, "a", "m3"));
  EXPECT_EQ(store_->GetMessage(ctx_, "a", "m3").error(), ErrNotFound());
  EXPECT_EQ(Unread("a"), 3);

  // The cut-off is inclusive.
  EXPECT_FALSE(store_->ClearChat(ctx_, "a", base::FromUnixMillis(10)));
  EXPECT_FALSE(store_->ClearChat(ctx_, "nope", base::FromUnixMillis(10)));
  EXPECT_EQ(Counts(), (RowCounts{1, 1}));
  EXPECT_EQ(Unread("a"), 3);
}

TEST_F(UpdatesTest, DeleteChatKeepsTheRowWhileNewerMessagesRemain) {
  Add(Msg("a", "m1", false, 10));
  Add(Msg("a", "m2", false, 20));
  struct Step {
    std::string chat;
    std::int64_t up_to;
    bool deleted;
    RowCounts after;
  } steps[] = {
      {"nope", 100, false, {1, 2}},
      {"a", 10, false, {1, 1}},
      {"a", 20, true, {0, 0}},
  };
  for (const Step& s : steps) {
    auto r = store_->DeleteChat(ctx_, s.chat, base::FromUnixMillis(s.up_to));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, s.deleted) << s.chat << " " << s.up_to;
    EXPECT_EQ(Counts(), s.after);
  }
  EXPECT_EQ(store_->GetChat(ctx_, "a").error(), ErrNotFound());
}

TEST_F(UpdatesTest, ConcurrentWritersStoreEachMessageOnce) {
  constexpr int kThreads = 6, kShared = 30, kOwn = 15;
  std::atomic<int> shared_inserted{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kShared; ++i) {
        // Every thread delivers the same shared message ...
        auto r = store_->AddMessage(ctx_, Update("s"), Msg("s", fmt::format("shared{}", i), false, i));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        if (*r) ++shared_inserted;
        // ... and messages of its own, into the shared chat and its own chat.
        if (i < kOwn) {
          std::string own = fmt::format("t{}", t);
          for (const model::Message& m :
               {Msg("s", fmt::format("{}-{}", own, i), false, i), Msg(own, "m" + std::to_string(i), false, i)}) {
            auto r = store_->AddMessage(ctx_, Update(m.ChatID), m);
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_TRUE(*r);
          }
        }
      }
    });
  }
  // A reader beside the writers sees committed states only: never a chat
  // row without the message written with it, and in each writer's own chat
  // (messages at 0, 1, 2, ... ms, stored in that order) a counter that
  // matches the newest message.
  std::thread reader([&] {
    do {
      auto chats = store_->ListChats(ctx_, true, 0);
      ASSERT_TRUE(chats.has_value()) << chats.error().message();
      for (const model::Chat& c : *chats) {
        ASSERT_TRUE(c.LastMessageAt.has_value()) << c.ChatID;
        EXPECT_GE(c.UnreadCount, 1) << c.ChatID;
        if (c.ChatID != "s") {
          EXPECT_EQ(c.UnreadCount, base::UnixMillis(*c.LastMessageAt) + 1) << c.ChatID;
        }
      }
    } while (writing);
  });
  for (auto& th : threads) th.join();
  writing = false;
  reader.join();

  EXPECT_EQ(shared_inserted, kShared);
  EXPECT_EQ(Counts(), (RowCounts{1 + kThreads, kShared + 2 * kThreads * kOwn}));
  EXPECT_EQ(Unread("s"), kShared + kThreads * kOwn);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Unread(fmt::format("t{}", t)), kOwn);
}

}  // namespace
}  // namespace ferrylink::store
