// `ferrylink serve` against a real wa-sim, for what a host sees beside the
// first events and requests: the pairing code as SVG, every change of a
// message or chat announced, the chats awaiting a reply as the terminal
// lists them, and a ban's end as data.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "testing/qr_decode.h"
#include "testing/scenario.h"
#include "testing/scoped_env.h"
#include "testing/sim_call.h"
#include "testing/sim_process.h"
#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kAna[] = "15550100001@s.whatsapp.net";
constexpr char kCrew[] = "120363000000000001@g.us";  // archived

class HostEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> args = {
        "--scenario", dir_.Write("scenario.json", testing::SmallAccountScenario("", "", "")), "--log-level", "error"};
    auto sim = testing::SimProcess::Start(WA_SIM_BINARY, std::move(args));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    server_ = std::make_unique<testing::ScopedEnv>("WHATSAPP_SERVER", sim_->wire().String());
  }

  Json Sim(const Json& request) { return testing::Must(*sim_, request); }

  // The first output line of `h` after the first `skip` lines that holds
  // every one of `parts`, once it has come; null when it never does.
  static Json Await(Helper& h, const std::vector<std::string>& parts, std::size_t skip = 0) {
    std::string found;
    auto has = [&] {
      std::vector<std::string> lines = h.out().Lines();
      for (std::size_t i = skip; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& p : parts) all = all && lines[i].find(p) != std::string::npos;
        if (all) {
          found = lines[i];
          return true;
        }
      }
      return false;
    };
    // Every new line wakes the wait; the capture's patience bounds it.
    for (std::size_t n = h.out().Lines().size() + 1; !has(); ++n) {
      if (!h.out().WaitForLines(n)) break;
    }
    if (found.empty()) {
      ADD_FAILURE() << "no line with " << Json(parts).dump() << " in:\n" << h.out().Text();
      return Json();
    }
    return Json::parse(found);
  }

  // Sends a request and returns its reply.
  Json Ask(Helper& h, const std::string& type, const Json& payload = Json::object()) {
    std::string id = "q" + std::to_string(++asked_);
    h.Send(Json{{"v", 1}, {"type", type}, {"id", id}, {"payload", payload}}.dump());
    return Await(h, {"\"id\":\"" + id + "\""});
  }

  // Pairs through `login`, checking the SVG of the first code, and waits
  // until the history is stored.
  std::unique_ptr<Helper> ServeAndPair() {
    auto h = std::make_unique<Helper>(std::vector<std::string>{"serve", "--data-dir", data_});
    EXPECT_EQ(Ask(*h, "login")["payload"], (Json{{"already_logged_in", false}}));
    Json qr = Await(*h, {R"("type":"qr")"});
    const std::string code = qr["payload"]["code"];
    const std::string svg = qr["payload"].value("svg", "");
    EXPECT_TRUE(svg.starts_with("<svg ")) << qr.dump();
    EXPECT_EQ(testing::DecodeSVG(svg), code) << svg;
    Sim({{"cmd", "scan"}});
    Await(*h, {R"("type":"connected")"});
    Sim({{"cmd", "wait"}, {"for", "acked"}});
    return h;
  }

  testing::TempDir dir_;
  std::string data_ = dir_.File("data");
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<testing::ScopedEnv> server_;
  int asked_ = 0;
};

TEST_F(HostEventsTest, EveryChangeIsAnnounced) {
  std::unique_ptr<Helper> h = ServeAndPair();
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "lunch?"}, {"id", "X1"}});
  Await(*h, {R"("type":"message")", R"("message_id":"X1")"});

  // Each phone-side change, the lines it must bring (each line: the parts
  // it holds), in order.
  struct Case {
    Json sim;
    std::vector<std::vector<std::string>> lines;
  };
  const std::string ana = std::string(R"("chat_id":")") + kAna + "\"";
  const Case cases[] = {
      {{{"cmd", "edit"}, {"chat", kAna}, {"target", "X1"}, {"text", "dinner?"}},
       {{R"("type":"message")", R"("message_id":"X1")", R"("text":"dinner?","edited":true})"},
        {R"("type":"chat_upsert")", ana, R"("pending_messages":[{"kind":"text","text":"dinner?"}])"}}},
      {{{"cmd", "react"}, {"chat", kAna}, {"target", "X1"}, {"emoji", "+1"}, {"id", "RX1"}, {"from_me", true}},
       {{R"("type":"message")", R"("message_id":"RX1")", R"("text":"+1","target_message_id":"X1"})"}}},
      {{{"cmd", "react"}, {"chat", kAna}, {"target", "X1"}, {"emoji", ""}, {"id", "RX2"}, {"from_me", true}},
       {{R"("type":"message")", R"("message_id":"RX2")", R"("text":"","target_message_id":"X1","removed":true})"}}},
      {{{"cmd", "revoke"}, {"chat", kAna}, {"target", "X1"}},
       {{std::string(R"("type":"message_deleted","payload":{"chat_id":")") + kAna + R"(","message_id":"X1"})"},
        {R"("type":"chat_upsert")", ana}}},
      {{{"cmd", "delete_for_me"}, {"chat", kCrew}, {"id", "G1"}},
       {{std::string(R"("type":"message_deleted","payload":{"chat_id":")") + kCrew + R"(","message_id":"G1"})"}}},
      {{{"cmd", "mark_read"}, {"chat", kAna}}, {{R"("type":"chat_upsert")", ana, R"("unread_count":0,)"}}},
      {{{"cmd", "mark_unread"}, {"chat", kAna}}, {{R"("type":"chat_upsert")", ana, R"("unread_count":1,)"}}},
      // A mute that ends soon: announced when set and again when it ends.
      {{{"cmd", "mute"}, {"chat", kAna}, {"end", base::UnixSeconds(base::Now()) + 2}},
       {{R"("type":"chat_upsert")", ana, R"("muted":true,)"}, {R"("type":"chat_upsert")", ana, R"("muted":false,)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim.dump());
    std::size_t from = h->out().Lines().size();
    Sim(c.sim);
    for (const auto& parts : c.lines) {
      Await(*h, parts, from);
      // The next line of this case comes after this one.
      std::vector<std::string> lines = h->out().Lines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& p : parts) all = all && lines[i].find(p) != std::string::npos;
        if (all) {
          from = i + 1;
          break;
        }
      }
    }
  }
  // The deleted message is gone from the pages; get_chat reads the chat as
  // list_chats does.
  Json page = Ask(*h, "get_messages", {{"chat_id", kAna}});
  for (const Json& m : page["payload"]["messages"]) EXPECT_NE(m["message_id"], "X1");
  Json one = Ask(*h, "get_chat", {{"chat_id", kAna}});
  Json all = Ask(*h, "list_chats", {{"include_archived", true}});
  bool listed = false;
  for (const Json& chat : all["payload"]["chats"]) {
    if (chat["chat_id"] == kAna) {
      EXPECT_EQ(one["payload"]["chat"], chat);
      listed = true;
    }
  }
  EXPECT_TRUE(listed) << all.dump();
  EXPECT_EQ(Ask(*h, "get_chat", {{"chat_id", "nobody@s.whatsapp.net"}})["payload"],
            (Json{{"code", "not_found"}, {"message", "chat not found"}}));

  // A ban with a known end: the error event carries the end as data.
  auto before = std::chrono::system_clock::now();
  Sim({{"cmd", "ban"}, {"code", 101}, {"expire_seconds", 3600}});
  Json ban = Await(*h, {R"("type":"error")", R"("code":"temporary_ban")"});
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(ban["payload"]["message"],
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
            "address books. The ban expires in 1h0m0s");
  ASSERT_TRUE(ban["payload"].contains("expires_at")) << ban.dump();
  std::optional<base::Instant> end = base::ParseRFC3339(ban["payload"]["expires_at"].get<std::string>());
  ASSERT_TRUE(end) << ban.dump();
  EXPECT_GE(*end, std::chrono::floor<std::chrono::seconds>(before) + std::chrono::hours(1));
  EXPECT_LE(*end, after + std::chrono::hours(1));
  h->CloseInput();
  EXPECT_EQ(h->Wait(), 0) << h->err().Text();
}

// The request lists the same chats, in the same order and form, as the
// terminal command with the same options on the same store.
TEST_F(HostEventsTest, UnansweredAnswersAsTheTerminalCommand) {
  std::unique_ptr<Helper> h = ServeAndPair();
  // Ana's chat ends with the user's own turn; one from her makes it wait
  // for a reply, but muted it is listed only on request.
  Sim({{"cmd", "deliver"}, {"chat", kAna}, {"text", "still on?"}, {"id", "U1"}});
  Await(*h, {R"("type":"message")", R"("message_id":"U1")"});
  Sim({{"cmd", "mute"}, {"chat", kAna}});
  Await(*h, {R"("type":"chat_upsert")", R"("muted":true)"});

  struct Case {
    Json request;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {Json::object(), {}},
      {{{"days", 0}}, {"--days", "0"}},
      {{{"days", 0}, {"muted", true}}, {"--days", "0", "--muted"}},
      {{{"days", 0}, {"max_days", 0}, {"groups", true}, {"muted", true}},
       {"--days", "0", "--max-days", "0", "--groups", "--muted"}},
      {{{"days", 0.5}, {"max_days", 10000}, {"groups", true}, {"muted", true}},
       {"--days", "0.5", "--max-days", "10000", "--groups", "--muted"}},
  };
  bool someListed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json reply = Ask(*h, "unanswered", c.request);
    ASSERT_EQ(reply["type"], "ok") << reply.dump();
    std::vector<std::string> args = {"unanswered", "--json", "--data-dir", data_};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome cmd = RunToEnd(args);
    ASSERT_EQ(cmd.status, 0) << cmd.err;
    EXPECT_EQ(reply["payload"]["chats"], Json::parse(cmd.out)) << cmd.out;
    someListed = someListed || !reply["payload"]["chats"].empty();
  }
  EXPECT_TRUE(someListed);

  struct Refusal {
    Json request;
    std::string message;
  };
  const Refusal refusals[] = {
      {{{"days", -1}}, "days must be >= 0"},
      {{{"days", 3}, {"max_days", 2}}, "max_days must be 0 or >= days"},
      {{{"max_days", -1}}, "max_days must be 0 or >= days"},
      {{{"days", "2"}}, "invalid payload"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(Ask(*h, "unanswered", r.request)["payload"], (Json{{"code", "bad_request"}, {"message", r.message}}))
        << r.request.dump();
  }
  h->CloseInput();
  EXPECT_EQ(h->Wait(), 0) << h->err().Text();
}

}  // namespace
}  // namespace ferrylink::e2e
