// A store on a real file in a fresh temporary directory, and short ways to
// write the records the store tests need.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/store/store.h"
#include "testing/temp_dir.h"

namespace ferrylink::store {

// The defaults make a text message, which counts as a turn, so tests about order need to give only
// chat, id, sender side and time.
inline model::Message Msg(std::string chat, std::string id, bool from_me, std::int64_t ms, std::string kind = "text",
                          std::string text = "hi") {
  model::Message m;
  m.ChatID = std::move(chat);
  m.MessageID = std::move(id);
  m.SenderID = from_me ? "me@s.whatsapp.net" : "them@s.whatsapp.net";
  m.FromMe = from_me;
  m.Timestamp = base::FromUnixMillis(ms);
  m.Kind = std::move(kind);
  m.Text = std::move(text);
  return m;
}

// Sets only the chat id and leaves every other field at its default.
inline model::ChatUpdate Update(std::string chat) {
  model::ChatUpdate u;
  u.ChatID = std::move(chat);
  return u;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(ctx_, path());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use store_
    // unchecked.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }

  std::string path() const { return dir_.File("store.db"); }

  // Stores `m` with a bare update of its chat; fails the test on error.
  bool Add(const model::Message& m) { return Add(Update(m.ChatID), m); }
  bool Add(const model::ChatUpdate& u, const model::Message& m) {
    auto r = store_->AddMessage(ctx_, u, m);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // False can mean an error or the store's own answer; only the error fails the test.
    return r.value_or(false);
  }
  void Upsert(const model::ChatUpdate& u) {
    base::Error err = store_->UpsertChat(ctx_, u);
    EXPECT_FALSE(err) << err.message();
  }
  model::Chat Chat(const std::string& id) {
    auto c = store_->GetChat(ctx_, id);
    EXPECT_TRUE(c.has_value()) << id << ": " << c.error().message();
    // After a failure the test goes on with an empty chat.
    return c.value_or(model::Chat{});
  }
  RowCounts Counts() {
    auto n = store_->Counts(ctx_);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    // No real count is negative, so a failed read can't match an expected value.
    return n.value_or(RowCounts{-1, -1});
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  testing::TempDir dir_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<Store> store_;
};

// Lets GoogleTest print readable counts when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const RowCounts& n) {
  return os << "{chats " << n.chats << ", messages " << n.messages << "}";
}

}  // namespace ferrylink::store
