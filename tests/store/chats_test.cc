/*
 * Checks what a chat's reads report (last message, own-turn flag, pending replies, mute state,
 * list order) against hand-written cases and against plain SQL on random data. A message counts as
 * a turn when it is text or media, or the user's own reaction with a non-empty text. The newest
 * turn by time, then by rowid, is the chat's last one, and the table chat_last_turn records it.
 * Tests write through the fixture's store; the later ones also open a second connection to the
 * same file, to run reference statements and edits that bypass the store. Those edits show that
 * the record follows the messages whoever writes them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "internal/store/statements.h"
#include "testing/pending_oracle.h"
#include "tests/store/fixture.h"

namespace ferrylink::store {
namespace {

using model::PendingMessage;

using ChatsTest = StoreTest;

// Keeps the order of the list, so comparing the result checks sorting as well as membership.
std::vector<std::string> Ids(const std::vector<model::Chat>& chats) {
  std::vector<std::string> ids;
  for (const auto& c : chats) ids.push_back(c.ChatID);
  return ids;
}

// The pending replies are the incoming text and media messages after the user's last turn, at most
// three, oldest first. Every case goes through both GetChat and ListChats, which must give the
// same chat.
TEST_F(ChatsTest, LastMessageAndPendingReplies) {
  struct Case {
    std::string name;
    std::vector<model::Message> messages;  // stored in this order
    // Empty when no stored message counts as a turn.
    std::optional<std::int64_t> last_at;
    bool last_from_me;
    // Not the same as last_from_me: an own reaction can be the last turn and still leave this
    // false, as the second case shows.
    bool user_has_sent;
    std::vector<PendingMessage> pending;
  } cases[] = {
      {"only incoming reactions and system messages",
       {Msg("c", "1", false, 10, "reaction", "👍"), Msg("c", "2", false, 20, "system", "x")},
       std::nullopt,
       false,
       false,
       {}},
      {"own reaction with text is the newest turn",
       {Msg("c", "1", false, 10, "text", "a"), Msg("c", "2", true, 20, "reaction", "👍")},
       20,
       true,
       false,
       {}},
      {"removed reaction changes nothing",
       {Msg("c", "1", false, 10, "text", "a"), Msg("c", "2", true, 20, "reaction", "")},
       10,
       false,
       false,
       {{"text", "a"}}},
      {"system message never counts",
       {Msg("c", "1", false, 10, "media", ""), Msg("c", "2", true, 20, "system", "x")},
       10,
       false,
       false,
       {{"media", ""}}},
      {"the newest three after the own turn, oldest first",
       {Msg("c", "0", true, 1, "text", "me"), Msg("c", "1", false, 2, "text", "t1"),
        Msg("c", "2", false, 3, "text", "t2"), Msg("c", "3", false, 4, "text", "t3"),
        Msg("c", "4", false, 5, "text", "t4"), Msg("c", "5", false, 6, "text", "t5")},
       6,
       false,
       true,
       {{"text", "t3"}, {"text", "t4"}, {"text", "t5"}}},
      {"reply in the same millisecond as the own turn is not pending",
       {Msg("c", "1", true, 10, "text", "me"), Msg("c", "2", false, 10, "text", "them")},
       10,
       false,
       true,
       {}},
      {"of equal times the one stored later is newer",
       {Msg("c", "1", false, 10, "text", "them"), Msg("c", "2", true, 10, "text", "me")},
       10,
       true,
       true,
       {}},
      {"equal incoming times keep storage order",
       {Msg("c", "2", false, 10, "text", "first"), Msg("c", "1", false, 10, "text", "second"),
        Msg("c", "0", false, 9, "text", "older")},
       10,
       false,
       false,
       {{"text", "older"}, {"text", "first"}, {"text", "second"}}},
  };
  for (const Case& c : cases) {
    // All cases use the chat "c", so each needs an emptied store. Store calls that return an error
    // object are checked with ASSERT_FALSE, since the object is true on failure.
    ASSERT_FALSE(store_->Reset(ctx_));
    for (const auto& m : c.messages) Add(m);
    // The unread count is copied from the store's own answer, which takes it out of the
    // comparison; the other fields are given by the case or left at their defaults.
    model::Chat want{.Network = "whatsapp",
                     .ChatID = "c",
                     .UnreadCount = Chat("c").UnreadCount,
                     .LastMessageFromMe = c.last_from_me,
                     .UserHasSent = c.user_has_sent,
                     .PendingMessages = c.pending};
    if (c.last_at) want.LastMessageAt = base::FromUnixMillis(*c.last_at);
    EXPECT_EQ(Chat("c"), want) << c.name;
    // With a single chat stored, the whole list must be exactly that chat, pending replies
    // included.
    auto list = store_->ListChats(ctx_, false, 0);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, std::vector<model::Chat>{want}) << c.name;
  }
}

// A pending text holds at most 200 characters, the closing ellipsis among them, while GetMessages
// returns the stored text whole.
TEST_F(ChatsTest, PendingTextsAreShortenedAndMessagesAreNot) {
  std::string e200;
  // Each é takes two bytes in UTF-8, so this is 200 characters in 400 bytes. It fits uncut, which
  // a limit counted in bytes would not allow. With an x added there are 201 characters, so the
  // first 199 (398 bytes) stay and the ellipsis is the 200th.
  for (int i = 0; i < 200; ++i) e200 += "é";
  // One invalid byte, these 198 letters and "bcd" make 202 characters. The invalid byte counts as
  // one and comes out as U+FFFD, so it and the 198 letters fill the 199 places before the
  // ellipsis.
  std::string a198(198, 'a');
  struct Case {
    std::string text, want;
  } cases[] = {
      {e200, e200},
      {e200 + "x", e200.substr(0, 2 * 199) + "…"},
      {"\xff" + a198 + "bcd", "\xEF\xBF\xBD" + a198 + "…"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store_->Reset(ctx_));
    Add(Msg("c", "1", false, 10, "text", c.text));
    EXPECT_EQ(Chat("c").PendingMessages, (std::vector<PendingMessage>{{"text", c.want}}));
    auto page = store_->GetMessages(ctx_, "c", 0, std::nullopt);
    ASSERT_TRUE(page.has_value() && page->size() == 1);
    // The full text comes back byte for byte, even the byte that is not valid UTF-8.
    EXPECT_EQ(page->front().Text, c.text);
  }
}

TEST_F(ChatsTest, MutedUntilAgainstTheClock) {
  // The half second tells rounding apart: a clock rounded up to 1001 would wrongly end the mute
  // that lasts until 1001.
  store_->SetNowForTesting([] { return base::FromUnixMillis(1'000'500); });  // second 1000, half past
  struct Case {
    std::int64_t muted_until;
    bool muted;
  } cases[] = {{-1, true}, {0, false}, {1001, true}, {1000, false}, {999, false}};
  // The store is not reset here, so each case overwrites the value before it. The 0 that follows
  // -1 must therefore really clear the mute and not be taken as "no change".
  for (const Case& c : cases) {
    Upsert({.ChatID = "c", .MutedUntil = c.muted_until});
    EXPECT_EQ(Chat("c").Muted, c.muted) << c.muted_until;
  }
}

TEST_F(ChatsTest, ListOrderFilterAndLimit) {
  // An empty store gives an empty list and no error.
  auto list = store_->ListChats(ctx_, true, 0);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());

  // Chats "a" and "b" share the time 30 and are stored in reverse, so only the tie rule, ascending
  // chat id, puts "a" first.
  Add(Msg("b", "1", false, 30));
  Add(Msg("a", "1", true, 30));
  Add({.ChatID = "arch", .Archived = true}, Msg("arch", "1", false, 40));
  Add(Msg("old", "1", false, 10));
  // The system message has the latest time of all but is no turn, so this chat has no last
  // message. It sorts after the dated chats, by id beside "empty".
  Add(Msg("none", "1", false, 50, "system", ""));
  Upsert(Update("empty"));
  struct Case {
    bool archived;
    // Zero and negative limits both mean the whole list.
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {true, 0, {"arch", "a", "b", "old", "empty", "none"}},
      {false, 0, {"a", "b", "old", "empty", "none"}},
      {false, -1, {"a", "b", "old", "empty", "none"}},
      {false, 2, {"a", "b"}},
      {true, 1, {"arch"}},
  };
  for (const Case& c : cases) {
    // The limit applies after the archived filter: with archived chats left out and a limit of 2,
    // the result is "a" and "b", although "arch" is newer than both.
    auto chats = store_->ListChats(ctx_, c.archived, c.limit);
    ASSERT_TRUE(chats.has_value()) << chats.error().message();
    EXPECT_EQ(Ids(*chats), c.want) << c.archived << " " << c.limit;
  }
  EXPECT_TRUE(Chat("arch").Archived);
  // An unknown chat is reported as an error of its own, not as an empty chat.
  EXPECT_EQ(store_->GetChat(ctx_, "nope").error(), ErrNotFound());
}

// Each store opened on ":memory:" has a database of its own, and its list and pending reads have
// to see the same one.
TEST_F(ChatsTest, MemoryStoreSharesItsConnectionAcrossTheChatReads) {
  auto mem = Store::Open(ctx_, ":memory:");
  ASSERT_TRUE(mem.has_value());
  auto other = Store::Open(ctx_, ":memory:");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*mem)->AddMessage(ctx_, Update("a"), Msg("a", "1", false, 1, "text", "x")));
  ASSERT_TRUE((*mem)->AddMessage(ctx_, Update("b"), Msg("b", "1", false, 2, "text", "y")));
  // The list and its pending step must not wait for a second connection;
  // the deadline only turns a hang into a failure.
  auto safety = base::WithTimeout(ctx_, std::chrono::seconds(60));
  auto chats = (*mem)->ListChats(safety.ctx, false, 0);
  ASSERT_TRUE(chats.has_value()) << chats.error().message();
  EXPECT_EQ(Ids(*chats), (std::vector<std::string>{"b", "a"}));
  // The last entry is "a", whose message at 1 is older than the one of "b" at 2.
  EXPECT_EQ(chats->back().PendingMessages, (std::vector<PendingMessage>{{"text", "x"}}));
  // The second store was open during both writes and must still count no chats and no messages.
  auto n = (*other)->Counts(ctx_);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, (RowCounts{0, 0}));
}

// Chats whose last turn shares its time with both an own turn and someone
// else's, where only the storage order tells whose the last message is.
constexpr std::string_view kLastTurnSharesItsTime =
    "WITH turns AS (SELECT chat_id, timestamp, from_me FROM messages WHERE kind IN ('text', 'media') OR (kind = "
    "'reaction' AND from_me = 1 AND text <> '')), last AS (SELECT chat_id, MAX(timestamp) AS t FROM turns GROUP BY "
    "chat_id) SELECT COUNT(*) FROM last WHERE EXISTS (SELECT 1 FROM turns WHERE turns.chat_id = last.chat_id AND "
    "turns.timestamp = last.t AND from_me = 1) AND EXISTS (SELECT 1 FROM turns WHERE turns.chat_id = last.chat_id AND "
    "turns.timestamp = last.t AND from_me = 0)";

// Each chat's newest turn, as the store must have recorded it: the chats'
// last turns worked out from the messages, one row per chat that has one.
constexpr std::string_view kLastTurnsFromMessages =
    "SELECT c.chat_id, m.timestamp, m.rowid FROM chats c JOIN messages m ON m.rowid = (SELECT rowid FROM messages "
    "WHERE chat_id = c.chat_id AND (kind IN ('text', 'media') OR (kind = 'reaction' AND from_me = 1 AND text <> "
    "'')) ORDER BY timestamp DESC, rowid DESC LIMIT 1) ORDER BY c.chat_id";
// Has the same columns and order as kLastTurnsFromMessages, so the two results can be compared row
// by row. The rowid is part of it because the time alone doesn't tell which of two equally timed
// messages was recorded.
constexpr std::string_view kRecordedLastTurns =
    "SELECT chat_id, timestamp, message_rowid FROM chat_last_turn ORDER BY chat_id";

using TurnRows = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

// Takes any executor, so the same reading works on a connection and inside an open transaction. A
// failure is noted as a test failure and the rows read so far are returned, so callers need no
// check of their own.
TurnRows ReadTurns(const base::Context& ctx, base::sqlite::Executor& db, std::string_view sql) {
  TurnRows out;
  auto rows = db.Query(ctx, sql);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  while (rows->Next()) {
    auto& [chat, ts, rowid] = out.emplace_back();
    EXPECT_FALSE(rows->Scan(chat, ts, rowid));
  }
  // Next also ends the loop when reading fails, so only this check tells a complete result from a
  // broken one.
  EXPECT_FALSE(rows->Err());
  return out;
}

// Random stores in which the production pending form must return exactly
// the rows of the single-statement form, for the whole list and per chat.
TEST_F(ChatsTest, PendingMatchesThePlainStatementOnRandomStores) {
  // A second connection to the store's file. It sees what the store has committed, and its own
  // edits go past the store's code.
  auto raw = base::sqlite::DB::Open(DSN(path()));
  ASSERT_TRUE(raw.has_value());
  // Repeats weight the choice: three in seven are text. The order matters too, since picking among
  // the first five leaves out system messages.
  const char* kinds[] = {"text", "text", "text", "media", "reaction", "reaction", "system"};
  // These totals run over all seeds and are checked at the end, to show that the random data
  // reached the cases the test is about.
  int with_pending = 0, full = 0;
  std::int64_t shared_last_times = 0;
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    // The generator is seeded with the loop's number, which the trace prints, so a failing store
    // can be built again from it.
    std::mt19937 rng(seed);
    // Gives a number from 0 to n - 1; n must be positive.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    ASSERT_FALSE(store_->Reset(ctx_));
    model::HistoryBatch batch;
    for (int c = 0; c < 40; ++c) {
      std::string chat = fmt::format("c{:02}@s.whatsapp.net", c);
      // The chat is stored even when it gets no messages, so chats without a last turn take part
      // in the list.
      batch.Chats.push_back(Update(chat));
      // 0: mixed, 1: no own turn, 2: only own turns, 3: times around the epoch, 4: empty.
      int flavor = pick(5);
      int n = flavor == 4 ? 0 : pick(25);
      for (int i = 0; i < n; ++i) {
        bool from_me = flavor == 1 ? false : flavor == 2 ? true : pick(2) == 1;
        // Flavor 2 picks among text, media and reaction only. Its own reactions may still have an
        // empty text, which is no turn.
        std::string kind = flavor == 2 ? kinds[pick(5)] : kinds[pick(7)];
        // Reactions and system messages are empty about half the time, which for an own reaction
        // decides whether it is a turn. One in ten of the others is 210 characters long, above the
        // limit of 200, so shortening is compared too.
        std::string text = kind == "reaction" || kind == "system" ? (pick(2) ? "👍" : "")
                           : pick(10) == 0                        ? std::string(210, 'x')
                                                                  : fmt::format("m{}", i);
        // Times run from -3 to 3 around the epoch, or from 0 to 11. A chat can have up to 24
        // messages, so with more than 12 some must share a time.
        std::int64_t ts = flavor == 3 ? pick(7) - 3 : pick(12);
        batch.Messages.push_back(Msg(chat, fmt::format("{}", i), from_me, ts, kind, text));
      }
    }
    // Storage order decides between equal times, so it must not follow the times, the ids or the
    // grouping by chat.
    std::shuffle(batch.Messages.begin(), batch.Messages.end(), rng);
    ASSERT_TRUE(store_->ApplyHistory(ctx_, batch).has_value());

    auto chats = store_->ListChats(ctx_, true, 0);
    ASSERT_TRUE(chats.has_value());
    // The whole list, read from the indexes, holds what the list statement
    // returns, in its order; the many equal times make the ties count,
    // among them own and incoming turns at the same time.
    std::vector<std::string> order;
    // SQLite reads a negative LIMIT as no limit.
    auto listed = (*raw)->Query(ctx_, sql::kListChats, true, -1);
    ASSERT_TRUE(listed.has_value());
    std::size_t at = 0;
    while (listed->Next()) {
      std::string id, name;
      bool group = false, archived = false, user_sent = false;
      std::int64_t muted = 0, unread = 0;
      std::optional<std::int64_t> last_at;
      std::optional<bool> last_from_me;
      ASSERT_FALSE(listed->Scan(id, name, group, archived, muted, unread, last_at, last_from_me, user_sent));
      order.push_back(id);
      // If the store's list is too short, the remaining ids are still collected, so the comparison
      // of ids below shows what is lacking and nothing is read past the end.
      if (at >= chats->size()) continue;
      const model::Chat& c = (*chats)[at++];
      EXPECT_EQ(c.UserHasSent, user_sent) << id;
      EXPECT_EQ(c.LastMessageAt, last_at ? std::optional(base::FromUnixMillis(*last_at)) : std::nullopt) << id;
      // A chat without a last turn has NULL here, which the store reports as false.
      EXPECT_EQ(c.LastMessageFromMe, last_from_me.value_or(false)) << id;
    }
    ASSERT_FALSE(listed->Err());
    // The loop above pairs rows by position and would not notice extra chats in the store's list;
    // this does.
    EXPECT_EQ(Ids(*chats), order);
    std::int64_t ties = 0;
    ASSERT_FALSE((*raw)->QueryRow(ctx_, kLastTurnSharesItsTime).Scan(ties));
    shared_last_times += ties;
    auto want = testing::OraclePending(ctx_, **raw, *chats, "");
    ASSERT_TRUE(want.has_value()) << want.error().message();
    for (const model::Chat& c : *chats) {
      EXPECT_EQ(c.PendingMessages, (*want)[c.ChatID]) << c.ChatID;
      // Reads the chat again on its own, since GetChat and ListChats must both agree with the
      // reference.
      model::Chat one = Chat(c.ChatID);
      auto want_one = testing::OraclePending(ctx_, **raw, {one}, c.ChatID);
      ASSERT_TRUE(want_one.has_value());
      EXPECT_EQ(one.PendingMessages, (*want_one)[c.ChatID]) << c.ChatID;
      with_pending += !c.PendingMessages->empty();
      // Three is the most a chat can have pending, so this counts the chats where the cap may have
      // cut something off.
      full += c.PendingMessages->size() == 3;
    }

    // The list with a limit walks the chats' recorded last turns: after
    // every kind of write that can change them, it holds the first rows of
    // the list statement, chat for chat as GetChat reads them.
    for (int round = 0; round < 3; ++round) {
      for (int w = 0; w < 30; ++w) {
        std::string chat = fmt::format("c{:02}@s.whatsapp.net", pick(40));
        // Generated ids end at 23 and many chats have fewer messages, so a write often finds no
        // row. That must be harmless to the record, and for DeleteMessage no error either.
        std::string id = fmt::format("{}", pick(25));
        // Besides the store's own writes, edits of the columns a last turn
        // depends on that only another program would make: the triggers
        // keep the record for any write.
        switch (pick(10)) {
          case 0:
            ASSERT_FALSE(store_->DeleteMessage(ctx_, chat, id));
            break;
          case 1:
            (void)store_->UpdateMessageText(ctx_, chat, id, pick(2) ? "" : "edited");  // not found is fine
            break;
          case 2:
            ASSERT_FALSE(store_->ClearChat(ctx_, chat, base::FromUnixMillis(pick(12) - 3)));
            break;
          case 3:
            // The id is built from the round and the write, so it never meets a stored one. Times
            // from -1 to 12 can land before, on or after the chat's last turn.
            Add(Update(chat), Msg(chat, fmt::format("n{}-{}", round, w), pick(2) == 1, pick(14) - 1, kinds[pick(7)],
                                  pick(2) ? "x" : ""));
            break;
          case 4:
            Upsert(model::ChatUpdate{.ChatID = chat, .Archived = pick(2) == 1});
            break;
          case 5:
            ASSERT_TRUE(store_->DeleteChat(ctx_, chat, base::FromUnixMillis(pick(14))).has_value());
            break;
          case 6: {  // moved to another chat that is stored and lacks the id
            std::string to = fmt::format("c{:02}@s.whatsapp.net", pick(40));
            // The move keeps the message's rowid and can change the last turn of both chats. If
            // both picks are the same chat, the message itself fails the NOT EXISTS test and stays
            // where it is.
            ASSERT_TRUE((*raw)->Exec(ctx_,
                                     "UPDATE messages SET chat_id = ?2 WHERE chat_id = ?1 AND message_id = ?3 AND "
                                     "EXISTS (SELECT 1 FROM chats WHERE chat_id = ?2) AND NOT EXISTS (SELECT 1 FROM "
                                     "messages WHERE chat_id = ?2 AND message_id = ?3)",
                                     chat, to, id));
            break;
          }
          case 7:
            ASSERT_TRUE((*raw)->Exec(ctx_, "UPDATE messages SET timestamp = ? WHERE chat_id = ? AND message_id = ?",
                                     pick(14) - 1, chat, id));
            break;
          case 8:
            // Kind and sender change in one statement, so a message can become a turn, or stop
            // being one, through both columns at once.
            ASSERT_TRUE((*raw)->Exec(ctx_,
                                     "UPDATE messages SET kind = ?, from_me = ? WHERE chat_id = ? AND message_id = ?",
                                     kinds[pick(7)], pick(2), chat, id));
            break;
          case 9:  // every value as it was
            ASSERT_TRUE((*raw)->Exec(ctx_,
                                     "UPDATE messages SET chat_id = chat_id, from_me = from_me, timestamp = timestamp, "
                                     "kind = kind, text = text WHERE chat_id = ? AND message_id = ?",
                                     chat, id));
            break;
        }
      }
      // Checks the record itself before the lists built on it, so a failure here points to the
      // triggers and not to the reading.
      EXPECT_EQ(ReadTurns(ctx_, **raw, kRecordedLastTurns), ReadTurns(ctx_, **raw, kLastTurnsFromMessages))
          << "round " << round;
      for (bool archived : {true, false}) {
        // At most 40 chats exist, so the limits lie well below, right around and far above the
        // size of the list.
        for (std::int64_t limit : {1, 2, 7, 39, 40, 41, 100}) {
          SCOPED_TRACE(fmt::format("round {} archived {} limit {}", round, archived, limit));
          auto got = store_->ListChats(ctx_, archived, limit);
          ASSERT_TRUE(got.has_value()) << got.error().message();
          std::vector<std::string> want;
          // The reference runs with the same filter and limit, so it must also cut ties at the
          // limit in the same place.
          auto rows = (*raw)->Query(ctx_, sql::kListChats, archived, limit);
          ASSERT_TRUE(rows.has_value());
          while (rows->Next()) {
            std::string id, name;
            bool group = false, archived_row = false, user_sent = false;
            std::int64_t muted = 0, unread = 0;
            std::optional<std::int64_t> last_at;
            std::optional<bool> last_from_me;
            ASSERT_FALSE(rows->Scan(id, name, group, archived_row, muted, unread, last_at, last_from_me, user_sent));
            want.push_back(id);
          }
          EXPECT_EQ(Ids(*got), want);
          // Compares whole chats, so pending replies and flags read through the limited list are
          // covered as well as the order.
          for (const model::Chat& c : *got) EXPECT_EQ(c, Chat(c.ChatID));
        }
      }
    }
  }
  // The mix must reach the interesting cases at all.
  EXPECT_GT(with_pending, 200);
  EXPECT_GT(full, 50);
  EXPECT_GT(shared_last_times, 20);
}

// The record of a chat's last turn is written only by a write that can
// change it, and then rightly: every edit is the same statement the store
// or another program would run, made and looked at in a transaction of its
// own that a temporary trigger on the record counts writes in, then undone.
TEST_F(ChatsTest, LastTurnRecordIsWrittenOnlyWhenAWriteCanChangeIt) {
  // The turns of "c" are "talk" at 10 and "own" at 20. The three messages after them are newer but
  // count as no turn, so the record must stay on "own" until an edit makes one of them a turn.
  Add(Msg("c", "talk", false, 10, "text", "hi"));
  Add(Msg("c", "own", true, 20, "reaction", "👍"));     // the last turn
  Add(Msg("c", "their", false, 30, "reaction", "👍"));  // no turn: someone else's reaction
  Add(Msg("c", "note", true, 40, "system", "x"));
  Add(Msg("c", "taken", true, 50, "reaction", ""));  // no turn: taken back
  // Has no messages and so no record; moving a turn here must create one.
  Upsert(Update("d"));
  auto raw = base::sqlite::DB::Open(DSN(path()));
  ASSERT_TRUE(raw.has_value());
  struct Case {
    std::string name;
    std::string sql;
    // Whether the edit must touch the record. A message stored at 15 lies below the recorded 20
    // and must not, while "talk" moved from 10 to 60 passes it and must.
    bool writes;
  } cases[] = {
      {"a turn's text edited", "UPDATE messages SET text = 'edited' WHERE message_id = 'talk'", false},
      {"the recorded turn's text set to itself", "UPDATE messages SET text = '👍' WHERE message_id = 'own'", false},
      {"the recorded reaction changed", "UPDATE messages SET text = '❤' WHERE message_id = 'own'", false},
      {"every value of every message set to itself",
       "UPDATE messages SET chat_id = chat_id, from_me = from_me, timestamp = timestamp, kind = kind, text = text",
       false},
      {"an older turn moved earlier", "UPDATE messages SET timestamp = 5 WHERE message_id = 'talk'", false},
      {"an older turn becoming media", "UPDATE messages SET kind = 'media' WHERE message_id = 'talk'", false},
      {"someone else's reaction emptied", "UPDATE messages SET text = '' WHERE message_id = 'their'", false},
      {"a system message edited", "UPDATE messages SET text = 'y' WHERE message_id = 'note'", false},
      {"an older message stored",
       "INSERT INTO messages (chat_id, message_id, sender_id, from_me, timestamp, kind, text) "
       "VALUES ('c', 'old', 'x', 0, 15, 'text', 'old')",
       false},
      {"the recorded reaction taken back", "UPDATE messages SET text = '' WHERE message_id = 'own'", true},
      {"the recorded turn moved earlier", "UPDATE messages SET timestamp = 1 WHERE message_id = 'own'", true},
      {"the recorded turn moved to another chat", "UPDATE messages SET chat_id = 'd' WHERE message_id = 'own'", true},
      {"the recorded turn turned system", "UPDATE messages SET kind = 'system' WHERE message_id = 'own'", true},
      {"a reaction given again, the newest", "UPDATE messages SET text = '👍' WHERE message_id = 'taken'", true},
      {"an older turn moved later", "UPDATE messages SET timestamp = 60 WHERE message_id = 'talk'", true},
      {"someone else's reaction made own", "UPDATE messages SET from_me = 1 WHERE message_id = 'their'", true},
      {"a system message made text", "UPDATE messages SET kind = 'text' WHERE message_id = 'note'", true},
      {"a newer message stored",
       "INSERT INTO messages (chat_id, message_id, sender_id, from_me, timestamp, kind, text) "
       "VALUES ('c', 'new', 'x', 0, 70, 'media', '')",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rollback at the end restores the messages for the next case and removes the temporary
    // table and triggers, so each case can create them again under the same names.
    auto tx = (*raw)->Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    // Insert, update and delete are all counted, because the record may be changed by any of them.
    // Temporary triggers fire only for writes made through their own connection, so the edit has
    // to run in this transaction.
    ASSERT_TRUE(tx->Exec(ctx_,
                         "CREATE TEMP TABLE turn_writes (n INTEGER);"
                         "CREATE TEMP TRIGGER turn_inserted AFTER INSERT ON main.chat_last_turn BEGIN"
                         " INSERT INTO turn_writes VALUES (1); END;"
                         "CREATE TEMP TRIGGER turn_updated AFTER UPDATE ON main.chat_last_turn BEGIN"
                         " INSERT INTO turn_writes VALUES (1); END;"
                         "CREATE TEMP TRIGGER turn_deleted AFTER DELETE ON main.chat_last_turn BEGIN"
                         " INSERT INTO turn_writes VALUES (1); END;"));
    auto r = tx->Exec(ctx_, c.sql);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Without a changed row, a case that expects no write to the record would pass without testing
    // anything.
    EXPECT_GT(r->rows_affected, 0);
    std::int64_t writes = 0;
    ASSERT_FALSE(tx->QueryRow(ctx_, "SELECT count(*) FROM turn_writes").Scan(writes));
    // Only whether the record was written matters; one change may take several writes.
    EXPECT_EQ(writes > 0, c.writes) << writes;
    // Read through the transaction, since its uncommitted edit is not visible to other
    // connections.
    EXPECT_EQ(ReadTurns(ctx_, *tx, kRecordedLastTurns), ReadTurns(ctx_, *tx, kLastTurnsFromMessages));
    ASSERT_FALSE(tx->Rollback());
  }
}

// A store an earlier build wrote has that build's last-turn triggers under
// names the store no longer uses; opening it drops them. Stand-ins under
// those names that wipe every chat's record would show if they survived.
TEST_F(ChatsTest, OpeningDropsTheLastTurnTriggersOfAnEarlierBuild) {
  // These get the rowids 1 and 2, which the expected records below rely on.
  Add(Msg("c", "1", false, 10, "text", "hi"));
  Add(Msg("d", "1", false, 30, "text", "hi"));
  {
    auto raw = base::sqlite::DB::Open(DSN(path()));
    ASSERT_TRUE(raw.has_value());
    // One fires on a stored message and the other on an edited text, so the two writes after
    // reopening would each set one off.
    ASSERT_TRUE((*raw)->Exec(ctx_,
                             "CREATE TRIGGER chat_last_turn_insert AFTER INSERT ON messages BEGIN"
                             " DELETE FROM chat_last_turn; END;"
                             "CREATE TRIGGER chat_last_turn_update AFTER UPDATE OF text ON messages BEGIN"
                             " DELETE FROM chat_last_turn; END;"));
    ASSERT_FALSE((*raw)->Close());
  }
  ASSERT_FALSE(store_->Close());
  auto reopened = Store::Open(ctx_, path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // The fixture's helpers work on store_, so the reopened store has to take the place of the
  // closed one.
  store_ = std::move(*reopened);

  Add(Msg("c", "2", false, 20, "text", "there"));
  ASSERT_FALSE(store_->UpdateMessageText(ctx_, "d", "1", "edited"));
  auto raw = base::sqlite::DB::Open(DSN(path()));
  ASSERT_TRUE(raw.has_value());
  // The new message of "c" has rowid 3 and time 20. "d" keeps rowid 2 and time 30, as a changed
  // text doesn't move a turn. A surviving trigger would have emptied the table and lost at least
  // one of these rows.
  EXPECT_EQ(ReadTurns(ctx_, **raw, kRecordedLastTurns), (TurnRows{{"c", 20, 3}, {"d", 30, 2}}));
  // A list with a limit walks the recorded turns, so it also shows that the record is usable after
  // reopening.
  auto listed = store_->ListChats(ctx_, true, 2);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Ids(*listed), (std::vector<std::string>{"d", "c"}));
}

}  // namespace
}  // namespace ferrylink::store
