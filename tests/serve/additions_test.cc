// Requests and members a host uses beside the first ones: paging by message
// id, one chat, the chats awaiting a reply. Each test drives the loop with
// request lines and reads its replies as JSON.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/protocol_check.h"
#include "tests/serve/fixture.h"

namespace ferrylink::serve::testing {
namespace {

using nlohmann::json;

class AdditionsTest : public LoopTest {
 protected:
  // Sends one request and waits for its reply line (events may come
  // between); returns the reply's envelope.
  json Ask(const std::string& type, const json& payload) {
    std::string id = fmt::format("r{}", ++asked_);
    json req = {{"v", 1}, {"type", type}, {"id", id}, {"payload", payload}};
    Send(req.dump());
    sent_ += req.dump() + "\n";
    std::string marker = fmt::format(R"("id":"{}")", id);
    EXPECT_TRUE(out_.WaitForText(marker)) << "no reply to " << req.dump();
    for (const std::string& line : Out()) {
      if (line.find(marker) != std::string::npos) return json::parse(line);
    }
    return json();
  }

  void AddMessage(const std::string& chat, const std::string& id, base::Instant at, bool fromMe = false) {
    model::Message m{.Network = "whatsapp",
                     .ChatID = chat,
                     .MessageID = id,
                     .SenderID = fromMe ? "100@s.whatsapp.net" : chat,
                     .FromMe = fromMe,
                     .Timestamp = at,
                     .Kind = "text",
                     .Text = id};
    auto added = store_->AddMessage(base::Background(), model::ChatUpdate{.ChatID = chat}, m);
    ASSERT_TRUE(added) << added.error().message();
  }

  // Every line written so far fits the protocol's JSON Schema.
  void ExpectSchemaFits() {
    EXPECT_EQ(ferrylink::testing::ProtocolFaults(FERRYLINK_SOURCE_DIR, out_.str(), sent_), "");
  }

  int asked_ = 0;
  std::string sent_;
};

const std::string kChat = "15550001111@s.whatsapp.net";

TEST_F(AdditionsTest, PagingByIdVisitsEveryMessageOfATiedMillisecondOnce) {
  // 160 messages share one timestamp; two older and two newer ones frame
  // them. Ids are stored out of name order, so storage order must decide.
  const base::Instant tied = core::testing::kNow - std::chrono::hours(1);
  std::vector<std::string> stored;
  auto add = [&](const std::string& id, base::Instant at) {
    AddMessage(kChat, id, at);
    stored.push_back(id);
  };
  add("old1", tied - std::chrono::seconds(2));
  add("old2", tied - std::chrono::milliseconds(1));
  for (int i = 0; i < 160; ++i) add(fmt::format("t{:03}", (i * 37) % 160), tied);
  add("new1", tied + std::chrono::milliseconds(1));
  add("new2", tied + std::chrono::seconds(5));
  Start();

  std::vector<std::string> seen;  // oldest first
  json payload = {{"chat_id", kChat}, {"limit", 50}};
  for (int page = 0; page < 10; ++page) {
    json reply = Ask("get_messages", payload);
    ASSERT_EQ(reply["type"], "ok") << reply.dump();
    const json& messages = reply["payload"]["messages"];
    if (messages.empty()) break;
    std::vector<std::string> ids;
    for (const json& m : messages) ids.push_back(m["message_id"]);
    seen.insert(seen.begin(), ids.begin(), ids.end());
    payload["before"] = messages[0]["timestamp"];
    payload["before_id"] = messages[0]["message_id"];
  }
  EXPECT_EQ(seen, stored);
  ExpectSchemaFits();
}

TEST_F(AdditionsTest, BeforeIdBoundsAndRefusals) {
  const base::Instant t = core::testing::kNow - std::chrono::hours(1);
  AddMessage(kChat, "a", t);
  AddMessage(kChat, "b", t);
  AddMessage(kChat, "c", t + std::chrono::seconds(1));
  AddMessage("15550002222@s.whatsapp.net", "other", t);
  Start();

  const std::string unknown = "before_id names no message of this chat";
  struct Case {
    json payload;
    std::vector<std::string> ids;  // the page, when the reply is "ok"
    std::string error;             // the error message otherwise
  };
  const Case cases[] = {
      // Without "before" the message's own place bounds the page.
      {{{"chat_id", kChat}, {"before_id", "c"}}, {"a", "b"}, ""},
      {{{"chat_id", kChat}, {"before_id", "b"}}, {"a"}, ""},
      {{{"chat_id", kChat}, {"before_id", "a"}}, {}, ""},
      // The id decides, whatever instant comes with it.
      {{{"chat_id", kChat}, {"before_id", "c"}, {"before", "2000-01-01T00:00:00Z"}}, {"a", "b"}, ""},
      {{{"chat_id", kChat}, {"before_id", "c"}, {"limit", 1}}, {"b"}, ""},
      // An empty id is no id.
      {{{"chat_id", kChat}, {"before_id", ""}}, {"a", "b", "c"}, ""},
      {{{"chat_id", kChat}, {"before_id", "nope"}}, {}, unknown},
      {{{"chat_id", kChat}, {"before_id", "other"}}, {}, unknown},
      // The older checks come first.
      {{{"chat_id", kChat}, {"before_id", "nope"}, {"before", "yesterday"}}, {}, "before must be RFC 3339"},
      {{{"chat_id", kChat}, {"before_id", 7}}, {}, "invalid payload"},
  };
  for (const Case& c : cases) {
    json reply = Ask("get_messages", c.payload);
    SCOPED_TRACE(c.payload.dump());
    if (!c.error.empty()) {
      EXPECT_EQ(reply["type"], "error");
      EXPECT_EQ(reply["payload"], (json{{"code", "bad_request"}, {"message", c.error}}));
      continue;
    }
    ASSERT_EQ(reply["type"], "ok") << reply.dump();
    std::vector<std::string> ids;
    for (const json& m : reply["payload"]["messages"]) ids.push_back(m["message_id"]);
    EXPECT_EQ(ids, c.ids);
  }
  json unknownChat = Ask("get_messages", {{"chat_id", "nobody@s.whatsapp.net"}, {"before_id", "a"}});
  EXPECT_EQ(unknownChat["payload"], (json{{"code", "not_found"}, {"message", "chat not found"}}));
  ExpectSchemaFits();
}

}  // namespace
}  // namespace ferrylink::serve::testing
