// The connection state and the end of a history sync as a host follows them
// on `serve`'s standard output, against a real wa-sim driven through its
// control interface: every ending of a connection and what the helper says
// of it in events and in the status reply; a first connection that fails;
// history_sync_done after a pairing and after a reconnection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "testing/scoped_env.h"
#include "testing/sim_call.h"
#include "testing/sim_process.h"
#include "testing/temp_dir.h"
#include "tests/e2e/helper.h"

namespace ferrylink::e2e {
namespace {

using Json = nlohmann::ordered_json;

// The events that tell of the connection, as one short line each:
// "connection <state> <reason or -> <@ when retry_at is set, else ->",
// "error <code>", or the bare type.
std::vector<std::string> ConnectionLines(const Helper& h, std::size_t from = 0) {
  static const std::set<std::string> kTypes = {"connection", "connected", "disconnected", "error", "logged_out"};
  std::vector<std::string> out;
  std::vector<std::string> lines = h.out().Lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    Json line = Json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
    if (!line.is_object() || line.contains("id") || !kTypes.contains(line.value("type", ""))) continue;
    const std::string type = line["type"];
    const Json& p = line["payload"];
    if (type == "connection") {
      out.push_back(fmt::format("connection {} {} {}", p["state"].get<std::string>(),
                                p["reason"].is_null() ? "-" : p["reason"].get<std::string>(),
                                p["retry_at"].is_null() ? "-" : "@"));
    } else if (type == "error") {
      out.push_back("error " + p["code"].get<std::string>());
    } else {
      out.push_back(type);
    }
  }
  return out;
}

// The payload of the last event of `type`; null when there is none.
Json LastEvent(const Helper& h, const std::string& type) {
  Json last;
  for (const std::string& text : h.out().Lines()) {
    Json line = Json::parse(text, nullptr, false);
    if (line.is_object() && !line.contains("id") && line.value("type", "") == type) last = line["payload"];
  }
  return last;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // A fresh wa-sim for each case; the earlier one and its address go first.
  void StartSim() {
    server_.reset();
    sim_.reset();
    auto sim = testing::SimProcess::Start(
        WA_SIM_BINARY, {"--generate", "chats=3,messages=30,seed=5", "--chunk-bytes", "2048", "--log-level", "error"});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    server_ = std::make_unique<testing::ScopedEnv>("WHATSAPP_SERVER", sim_->wire().String());
  }

  Json Sim(const Json& request) { return testing::Must(*sim_, request); }

  std::unique_ptr<Helper> Serve(const std::string& data) {
    return std::make_unique<Helper>(std::vector<std::string>{"serve", "--data-dir", data, "--idle", "1s"});
  }

  // Links a device in `data` by `login` and lets its history sync end.
  void Link(const std::string& data) {
    Helper login({"login", "--data-dir", data, "--idle", "1h"});
    ASSERT_TRUE(login.out().WaitForText("Scan this code")) << login.err().Text();
    const std::string device = Sim({{"cmd", "scan"}}).value("device", "");
    ASSERT_TRUE(login.err().WaitForText("Connected. Syncing history")) << login.err().Text();
    Sim({{"cmd", "wait"}, {"for", "acked"}, {"device", device}, {"timeout", "60s"}});
    login.Signal(SIGINT);
    login.CloseInput();
    ASSERT_EQ(login.Wait(), 0) << login.err().Text();
  }

  // The payload of a status reply.
  Json Status(Helper& h, const std::string& id) {
    h.Send(fmt::format(R"({{"v":1,"type":"status","id":"{}"}})", id));
    const std::string tag = fmt::format(R"("type":"ok","id":"{}")", id);
    EXPECT_TRUE(h.out().WaitForText(tag)) << h.out().Text();
    for (const std::string& text : h.out().Lines()) {
      if (text.find(tag) != std::string::npos) return Json::parse(text)["payload"];
    }
    return Json::object();
  }
  Json StatusConnection(Helper& h, const std::string& id) { return Status(h, id)["connection"]; }

  testing::TempDir dir_;
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<testing::ScopedEnv> server_;
};

// Each way a connection ends, what follows it on standard output (the
// connection events only, from the moment the helper was online) and what
// status says then.
TEST_F(ConnectionTest, EachEndingIsFollowedByItsConnectionState) {
  struct Case {
    std::string name;
    std::vector<Json> actions;      // on wa-sim, once serve is online
    std::string until;              // output text awaited ...
    std::size_t times;              // ... this many times
    std::vector<std::string> want;  // ConnectionLines after the first online
    bool settled;                   // status must read as the last connection event
    bool thenLogin = false;         // a login request brings it back
    std::vector<std::string> afterLogin = {};
  };
  const std::vector<Case> cases = {
      {"lost, reconnected",
       {{{"cmd", "drop"}, {"all", true}}},
       R"("state":"online")",
       2,
       {"disconnected", "connection offline - @", "connection connecting - -", "connected", "connection online - -"},
       true},
      {"lost, refused while retrying",
       {{{"cmd", "refuse"}}, {{"cmd", "drop"}, {"all", true}}},
       R"("state":"offline")",
       2,
       {"disconnected", "connection offline - @", "connection connecting - -", "connection offline - @"},
       false},
      {"replaced",
       {{{"cmd", "replace"}}},
       R"("reason":"stream_replaced")",
       1,
       {"error stream_replaced", "connection stopped stream_replaced -"},
       true,
       true,
       {"connection connecting - -", "connected", "connection online - -"}},
      {"banned",
       {{{"cmd", "ban"}, {"expire_seconds", 3600}}},
       R"("state":"stopped")",
       1,
       {"error temporary_ban", "connection stopped temporary_ban @"},
       true},
      {"outdated",
       {{{"cmd", "outdated"}}},
       R"("state":"stopped")",
       1,
       {"error client_outdated", "connection stopped client_outdated -"},
       true},
      {"logged out",
       {{{"cmd", "logout"}}},
       R"("state":"stopped")",
       1,
       {"logged_out", "connection stopped not_logged_in -"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartSim());
    const std::string data = dir_.File("data-" + std::to_string(&c - cases.data()));
    ASSERT_NO_FATAL_FAILURE(Link(data));
    std::unique_ptr<Helper> serve = Serve(data);
    ASSERT_TRUE(serve->out().WaitForText(R"("state":"online")")) << serve->out().Text() << serve->err().Text();
    const std::size_t from = serve->out().Lines().size();
    EXPECT_EQ(ConnectionLines(*serve), (std::vector<std::string>{"connected", "connection online - -"}));

    const auto before = base::Now();
    for (const Json& action : c.actions) Sim(action);
    EXPECT_TRUE(serve->out().WaitForCount(c.until, c.times)) << serve->out().Text() << serve->err().Text();
    EXPECT_EQ(ConnectionLines(*serve, from), c.want);

    Json connection = StatusConnection(*serve, "s");
    if (c.settled) {
      EXPECT_EQ(connection, LastEvent(*serve, "connection"));
    } else {
      const std::string state = connection.value("state", "");
      EXPECT_TRUE(state == "offline" || state == "connecting") << connection.dump();
    }
    if (c.name == "banned") {
      // The ban's end, as wa-sim set it: an hour from the ban.
      auto end = base::ParseRFC3339(connection.value("retry_at", ""));
      ASSERT_TRUE(end.has_value()) << connection.dump();
      EXPECT_GE(*end, before + std::chrono::seconds(3599));
      EXPECT_LE(*end, base::Now() + std::chrono::seconds(3601));
    }

    if (c.thenLogin) {
      const std::size_t at = serve->out().Lines().size();
      serve->Send(R"({"v":1,"type":"login","id":"in"})");
      EXPECT_TRUE(serve->out().WaitForText(R"({"v":1,"type":"ok","id":"in","payload":{"already_logged_in":true}})"));
      EXPECT_TRUE(serve->out().WaitForCount(R"("state":"online")", 2)) << serve->out().Text();
      EXPECT_EQ(ConnectionLines(*serve, at), c.afterLogin);
    }
    serve->CloseInput();
    EXPECT_EQ(serve->Wait(), 0) << serve->err().Text();
  }
}

// A first connection that fails, whether WhatsApp refuses it or cannot be
// reached: one error event first, then the retries as connection events
// only; once the service takes connections, the helper comes online by
// itself.
TEST_F(ConnectionTest, AFailedFirstConnectionIsAnnouncedOnce) {
  struct Case {
    std::string name;
    bool refuse;  // wa-sim refuses; else the address has no listener
  };
  for (const Case& c : {Case{"refused", true}, Case{"out of reach", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartSim());
    const std::string data = dir_.File("data-" + c.name);
    ASSERT_NO_FATAL_FAILURE(Link(data));
    std::unique_ptr<testing::ScopedEnv> nowhere;
    if (c.refuse) {
      Sim({{"cmd", "refuse"}});
    } else {
      // A port of this machine nobody listens on: the one wa-sim's control
      // interface had before it stopped.
      const std::string control = sim_->control().String();
      sim_->Stop();
      nowhere = std::make_unique<testing::ScopedEnv>("WHATSAPP_SERVER", control);
    }
    std::unique_ptr<Helper> serve = Serve(data);
    // Two failed attempts: the first and one retry.
    ASSERT_TRUE(serve->out().WaitForCount(R"("state":"offline")", 2)) << serve->out().Text() << serve->err().Text();
    std::vector<std::string> lines = serve->out().Lines();
    EXPECT_EQ(
        First(lines),
        R"({"v":1,"type":"error","payload":{"code":"internal","message":"cannot connect to WhatsApp; retrying in the background"}})");
    std::vector<std::string> got = ConnectionLines(*serve);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + std::min<std::size_t>(got.size(), 4)),
              (std::vector<std::string>{"error internal", "connection offline - @", "connection connecting - -",
                                        "connection offline - @"}));
    EXPECT_EQ(std::count(got.begin(), got.end(), "error internal"), 1);

    if (c.refuse) {
      Sim({{"cmd", "accept"}});
      EXPECT_TRUE(serve->out().WaitForText(R"("state":"online")")) << serve->out().Text();
      EXPECT_EQ(StatusConnection(*serve, "s"), (Json{{"state", "online"}, {"reason", nullptr}, {"retry_at", nullptr}}));
    }
    serve->CloseInput();
    EXPECT_EQ(serve->Wait(), 0) << serve->err().Text();
  }
}

// history_sync_done once the phone has been quiet for the idle span: after
// a pairing through serve it counts every chunk announced before it, and
// after the reconnection of a device already synced it counts none. Its
// totals are the store's.
TEST_F(ConnectionTest, HistorySyncDoneAfterAQuietSpan) {
  for (bool pairing : {true, false}) {
    SCOPED_TRACE(pairing ? "after pairing" : "after reconnecting");
    ASSERT_NO_FATAL_FAILURE(StartSim());
    const std::string data = dir_.File(pairing ? "paired" : "reconnected");
    if (!pairing) {
      ASSERT_NO_FATAL_FAILURE(Link(data));
    }
    std::unique_ptr<Helper> serve = Serve(data);
    if (pairing) {
      serve->Send(R"({"v":1,"type":"login","id":"in"})");
      ASSERT_TRUE(serve->out().WaitForText(R"("type":"qr")")) << serve->out().Text();
      Sim({{"cmd", "scan"}});
    }
    ASSERT_TRUE(serve->out().WaitForText(R"("type":"history_sync_done")"))
        << serve->out().Text() << serve->err().Text();
    std::vector<std::string> lines = serve->out().Lines();
    std::size_t progress = 0;
    Json lastProgress;
    bool done = false, online = false;
    for (const std::string& text : lines) {
      Json line = Json::parse(text);
      const std::string type = line["type"];
      if (type == "connection" && line["payload"]["state"] == "online") online = true;
      if (type == "history_sync_done") {
        EXPECT_TRUE(online) << "done before the connection was up";
        done = true;
        EXPECT_EQ(line["payload"]["chunks"], progress);
        if (pairing) {
          EXPECT_EQ(line["payload"]["total_chats"], lastProgress["total_chats"]);
          EXPECT_EQ(line["payload"]["total_messages"], lastProgress["total_messages"]);
        }
      }
      if (type == "history_sync_progress" && !done) {
        ++progress;
        lastProgress = line["payload"];
      }
    }
    if (pairing) {
      EXPECT_GT(progress, 2u) << "the account comes in several chunks";
    } else {
      EXPECT_EQ(progress, 0u);
    }
    Json status = Status(*serve, "s");
    Json doneEvent = LastEvent(*serve, "history_sync_done");
    EXPECT_EQ(doneEvent["total_chats"], status["chat_count"]);
    EXPECT_EQ(doneEvent["total_messages"], status["message_count"]);
    serve->CloseInput();
    EXPECT_EQ(serve->Wait(), 0) << serve->err().Text();
  }
}

// examples/host_client.py as a host runs it: it pairs through login with
// the code shown, follows the connection, brings a replaced session back by
// itself and shuts the helper down cleanly when interrupted.
TEST_F(ConnectionTest, TheExampleHostPairsFollowsAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  Helper host({std::string(FERRYLINK_SOURCE_DIR) + "/examples/host_client.py", "--ferrylink", FERRYLINK_BIN,
               "--data-dir", dir_.File("data"), "--login", "--reconnect", "--follow", "--serve-arg=--idle=1s"},
              {.program = "python3"});
  ASSERT_TRUE(host.out().WaitForText("host: scan this code in WhatsApp")) << host.out().Text() << host.err().Text();
  Sim({{"cmd", "scan"}});
  ASSERT_TRUE(host.out().WaitForText("host: history synced")) << host.out().Text() << host.err().Text();
  Sim({{"cmd", "replace"}});
  ASSERT_TRUE(host.out().WaitForCount("host: connection online\n", 2)) << host.out().Text() << host.err().Text();
  host.Signal(SIGINT);
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0) << host.out().Text() << host.err().Text();

  // What the host said of its own course, in order; the history it
  // reports synced before the session was replaced (and perhaps again
  // after the reconnection).
  std::vector<std::string> said;
  std::size_t synced = 0;
  for (const std::string& line : host.out().Lines()) {
    if (line.starts_with("host: history synced (")) {
      if (said.size() == 2) ++synced;
    } else if (line.starts_with("host: ") && !line.starts_with("host: scan this code")) {
      said.push_back(line);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{
                      "host: pairing; scan the code shown",
                      "host: connection online",
                      "host: the helper reports stream_replaced: session was opened elsewhere with the same keys",
                      "host: connection stopped (stream_replaced)",
                      "host: reconnecting by login",
                      "host: connection connecting",
                      "host: connection online",
                  }))
      << host.out().Text();
  EXPECT_EQ(synced, 1u) << host.out().Text();
  // The requests sent at once are answered by id; shutdown comes last.
  std::vector<std::string> lines = host.out().Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("reply ") && l.find(" to list_chats: ok {\"chats\":[") != std::string::npos;
  })) << host.out().Text();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(" to shutdown: ok {}")) << host.out().Text();
  EXPECT_EQ(lines.back(), "helper exited with status 0");
}

}  // namespace
}  // namespace ferrylink::e2e
