/*
 * Runs small in-memory accounts through BuildHistory and checks the chunks it hands to its
 * callback. Make lays out chats and contacts with a running clock, Build copies the chunks out in
 * order, and Summary turns a chunk into one line so that a whole run compares as a list of
 * strings. One test settles which message goes into which sync type, the other settles size,
 * numbering and progress once a type is cut into several chunks.
 */
#include "sim/history.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace ferrylink::sim {
namespace {

// Chats "a" (n messages at 1000, 1001, ...) and so on; `text` pads each message.
Account Make(std::vector<std::pair<std::string, int>> chats, std::size_t text = 10) {
  Account a;
  a.jid = "1@s.whatsapp.net";
  // Three shapes of contact: both ids with a name, lid with a name, and jid alone. Hence one id
  // mapping and two push names below.
  a.contacts.push_back({.jid = "2@s.whatsapp.net", .lid = "22@lid", .push_name = "Two"});
  a.contacts.push_back({.lid = "33@lid", .push_name = "Three"});
  a.contacts.push_back({.jid = "4@s.whatsapp.net"});
  // The clock runs on from chat to chat, so a later chat is newer as a whole: with 6 and 3
  // messages, the first gets 1000 to 1005 and the second 1006 to 1008.
  std::uint64_t t = 1000;
  for (auto& [id, n] : chats) {
    Chat c;
    c.id = id;
    for (int i = 0; i < n; ++i) {
      auto& m = c.messages.emplace_back();
      m.mutable_key()->set_remote_jid(id);
      m.mutable_key()->set_id(fmt::format("{}-{}", id, i));
      m.mutable_message()->set_conversation(std::string(text, 'x'));
      m.set_message_timestamp(t++);
    }
    a.chats.push_back(std::move(c));
  }
  return a;
}

std::vector<waproto::HistorySync> Build(const Account& a, HistoryOptions opt) {
  std::vector<waproto::HistorySync> out;
  // Copied, since the callback only gets a reference to the builder's chunk.
  BuildHistory(a, opt, [&](waproto::HistorySync& h) { out.push_back(h); });
  return out;
}

std::string Summary(const waproto::HistorySync& h) {
  std::string s = fmt::format("{} {} {}:", waproto::HistorySync::HistorySyncType_Name(h.sync_type()), h.chunk_order(),
                              h.progress());
  for (const auto& c : h.conversations()) {
    s += " " + c.id() + "[";
    for (const auto& m : c.messages()) s += m.message().key().id().substr(m.message().key().id().find('-') + 1) + ",";
    s += "]";
  }
  return s;
}

TEST(HistoryTest, SplitsByRecencyAndType) {
  // b's messages are newer than a's; c has none.
  Account a = Make({{"a@s.whatsapp.net", 6}, {"b@g.us", 3}, {"c@lid", 0}});
  // The budget is far above the data, so only the per-chat limits split it. Of a's six messages
  // the newest two go to the bootstrap, the next three to RECENT and number 0 to FULL.
  auto chunks = Build(a, {.full = true, .chunk_bytes = 1 << 20, .bootstrap_per_chat = 2, .recent_per_chat = 3});
  std::vector<std::string> got;
  for (const auto& h : chunks) got.push_back(Summary(h));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "INITIAL_BOOTSTRAP 1 100: b@g.us[1,2,] a@s.whatsapp.net[4,5,] c@lid[]",
                     "RECENT 1 100: b@g.us[0,] a@s.whatsapp.net[1,2,3,]",
                     "PUSH_NAME 1 100:",
                     "FULL 1 100: a@s.whatsapp.net[0,]",
                 }));
  ASSERT_EQ(chunks[0].phone_number_to_lid_mappings_size(), 1);
  EXPECT_EQ(chunks[0].phone_number_to_lid_mappings(0).lid_jid(), "22@lid");
  ASSERT_EQ(chunks[2].pushnames_size(), 2);
  EXPECT_EQ(chunks[2].pushnames(1).id(), "33@lid");
  EXPECT_EQ(chunks[0].conversations(1).conversation_timestamp(), 1005u);

  // Without the full history asked for, the oldest messages stay on the phone.
  auto partial = Build(a, {.full = false, .chunk_bytes = 1 << 20, .bootstrap_per_chat = 2, .recent_per_chat = 3});
  ASSERT_EQ(partial.size(), 3u);
  EXPECT_EQ(partial.back().sync_type(), waproto::HistorySync::PUSH_NAME);
}

TEST(HistoryTest, ChunksStayNearTheirBudgetAndProgressRises) {
  // Chat a leaves 300 - 50 - 100 = 150 messages for FULL, 30000 bytes of text alone, so that type
  // needs more than three chunks of about 4 KiB.
  Account a = Make({{"a@s.whatsapp.net", 300}, {"b@s.whatsapp.net", 40}, {"c@g.us", 1}}, 200);
  constexpr std::size_t kBudget = 4096;
  auto chunks = Build(a, {.full = true, .chunk_bytes = kBudget, .bootstrap_per_chat = 50, .recent_per_chat = 100});
  std::map<int, std::vector<std::pair<std::uint32_t, std::uint32_t>>> by_type;
  std::set<std::string> ids;
  std::size_t count = 0;
  for (const auto& h : chunks) {
    EXPECT_LE(h.ByteSizeLong(), kBudget + 512) << Summary(h);
    by_type[h.sync_type()].emplace_back(h.chunk_order(), h.progress());
    for (const auto& c : h.conversations()) {
      for (const auto& m : c.messages()) {
        ids.insert(m.message().key().id());
        ++count;
      }
    }
  }
  // The count shows a lost message, the set a repeated one: 300 + 40 + 1 = 341.
  EXPECT_EQ(count, 341u);
  EXPECT_EQ(ids.size(), 341u);
  for (const auto& [type, list] : by_type) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].first, i + 1) << type;
      // Integer division: of 7 chunks the first reports 14 and the last 100.
      EXPECT_EQ(list[i].second, (i + 1) * 100 / list.size()) << type;
    }
  }
  EXPECT_GT(by_type[waproto::HistorySync::FULL].size(), 3u);
}

}  // namespace
}  // namespace ferrylink::sim
