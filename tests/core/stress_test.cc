// Request operations and update handlers on many threads at once against one
// store file: the end state must match what was sent, exactly.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "testing/service_fixture.h"

namespace ferrylink::core::testing {
namespace {

TEST_F(ServiceTest, ConcurrentRequestsAndUpdatesKeepCountsExact) {
  constexpr int kChats = 6;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  svc_->Attach(&net_);
  net_.resolved = std::string("Named");

  auto chat_id = [](int c) { return std::to_string(1000 + c) + "@s.whatsapp.net"; };
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> read_failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        bool ok =
            r == 0 ? svc_->ListChats(base::Background(), true, 0).has_value()
            : r == 1
                ? svc_->Unanswered(base::Background(), base::Duration(1), base::Duration(-1), true, true).has_value()
                : svc_->Status(base::Background()).has_value();
        if (!ok) ++read_failures;
      }
    });
  }
  // Every writer sends the same incoming texts (so each is delivered
  // kWriters times, racing) plus incoming reactions of its own, which are
  // stored but never move the unread counter.
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        int c = i % kChats;
        auto t = kNow + std::chrono::milliseconds(i);
        auto shared = Msg(chat_id(c), "shared-" + std::to_string(i), false, t);
        svc_->OnMessage({.ChatID = shared.ChatID}, shared);
        auto own = Msg(chat_id(c), "w" + std::to_string(w) + "-" + std::to_string(i), false, t, "reaction", "x");
        svc_->OnMessage({.ChatID = own.ChatID}, own);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  svc_->WaitIdle();

  EXPECT_EQ(read_failures.load(), 0);
  auto counts = store_->Counts(base::Background());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->chats, kChats);
  EXPECT_EQ(counts->messages, kPerWriter + kWriters * kPerWriter);
  // Incoming reactions never move the counter; each shared text counts once.
  for (int c = 0; c < kChats; ++c) {
    auto chat = store_->GetChat(base::Background(), chat_id(c));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->UnreadCount, kPerWriter / kChats) << chat_id(c);
    EXPECT_EQ(chat->Name, "Named");
  }
  // Every stored message was announced exactly once.
  std::map<std::string, int> announced;
  for (const auto& e : sink_.events()) {
    if (e.type == "message") ++announced[As<model::Message>(e).MessageID];
  }
  EXPECT_EQ(announced.size(), static_cast<std::size_t>(counts->messages));
  for (const auto& [id, n] : announced) EXPECT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace ferrylink::core::testing
