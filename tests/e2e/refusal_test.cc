// Writes that fail while events arrive: a trigger makes the program's store
// (or the library's session.db) refuse every insert, as a full disk or a
// lock held too long would. Nothing that arrives meanwhile may be
// acknowledged: wa-sim keeps it queued. Once the trigger is gone, everything
// arrives exactly once, with its events, without a restart of `serve`.
//
// FERRYLINK_SOAK_ITERATIONS repeats the fault in the serve rows (`make soak`).
#include <fmt/format.h>

#include "tests/e2e/faults.h"

namespace ferrylink::e2e {
namespace {

constexpr char kFault[] = "database or disk is full";

// SQL that makes every write of `table` fail with kFault, and SQL that lifts it.
std::string Refuse(const std::string& table) {
  return fmt::format(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON {0} BEGIN SELECT RAISE(ABORT, '{1}'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON {0} BEGIN SELECT RAISE(ABORT, '{1}'); END;",
      table, kFault);
}
constexpr char kLift[] = "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;";

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string Request(const std::string& type, const std::string& id) {
  return fmt::format(R"({{"v":1,"type":"{}","id":"{}","payload":{{}}}})", type, id);
}

class RefusalTest : public FaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    data_ = dir_.File("data");
  }

  // Events still queued for the device on wa-sim: not acknowledged.
  std::size_t Queued(const std::string& device) {
    const Json devices = Sim({{"cmd", "devices"}});
    for (const Json& d : devices["devices"]) {
      if (d.value("jid", "") == device) return d.value("queued", std::size_t{0});
    }
    ADD_FAILURE() << "no device " << device;
    return 0;
  }

  // Links a device in `data_` by `login` and lets the history sync end.
  std::string Linked() {
    std::string device;
    std::unique_ptr<Helper> h = StartLogin(data_, device);
    SimWait("acked", device);
    Interrupt(*h);
    return device;
  }

  // A serve in `data_`, connected.
  std::unique_ptr<Helper> Serve() {
    std::unique_ptr<Helper> h = Run(data_, "serve", {});
    EXPECT_TRUE(h->out().WaitForText(R"("type":"connected")")) << h->err().Text();
    return h;
  }

  // `texts` delivered to one chat of the account, as the phone sends them.
  std::vector<std::string> Deliver(const std::string& chat, const std::string& tag, int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      texts.push_back(fmt::format("{} {}", tag, i));
      Sim({{"cmd", "deliver"}, {"chat", chat}, {"text", texts.back()}});
    }
    return texts;
  }

  // A one-to-one chat of the account.
  std::string AnyChat() {
    Snapshot store(data_ + "/store.db");
    std::vector<std::string> rows =
        store.Rows("SELECT chat_id FROM chats WHERE chat_id LIKE '%@s.whatsapp.net' ORDER BY chat_id LIMIT 1");
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? "" : rows[0];
  }

  // How many stored messages carry each of `texts`.
  std::vector<std::string> StoredCounts(const std::vector<std::string>& texts) {
    Snapshot store(data_ + "/store.db");
    std::vector<std::string> counts;
    for (const std::string& t : texts) {
      std::vector<std::string> rows = store.Rows("SELECT count(*) FROM messages WHERE text = '" + t + "'");
      counts.push_back(t + ": " + (rows.empty() ? "?" : rows[0]));
    }
    return counts;
  }
  static std::vector<std::string> Once(const std::vector<std::string>& texts) {
    std::vector<std::string> want;
    for (const std::string& t : texts) want.push_back(t + ": 1");
    return want;
  }

  std::string data_;
};

// A terminal sync that cannot store what arrives fails with the cause and
// acknowledges nothing; the next sync after the fault stores it all once.
TEST_F(RefusalTest, SyncFailsAndTheNextSyncStoresWhatWaited) {
  std::string device = Linked();
  std::string chat = AnyChat();
  std::vector<std::string> texts = Deliver(chat, "away", 5);
  EXPECT_EQ(Queued(device), 5u);

  ExecSQL(data_ + "/store.db", Refuse("messages"));
  std::unique_ptr<Helper> failing = Run(data_, "sync", {"--idle", "1h"});
  EXPECT_EQ(failing->Wait(), 1);
  std::string err = failing->err().Text();
  stderrs_.push_back(err);
  EXPECT_NE(err.find(fmt::format("ferrylink sync: internal: store.db: insert message: {}\n", kFault)),
            std::string::npos)
      << err;
  EXPECT_EQ(Queued(device), 5u);

  ExecSQL(data_ + "/store.db", kLift);
  std::unique_ptr<Helper> good = Run(data_, "sync", {"--idle", "1h"});
  SimWait("acked", device);
  Interrupt(*good);
  EXPECT_EQ(StoredCounts(texts), Once(texts));
}

// serve keeps running through an outage: one error event for the whole
// outage, nothing acknowledged during it, and everything stored and
// announced once when the fault is lifted.
TEST_F(RefusalTest, ServeRecoversByItselfFromFailingWrites) {
  struct Case {
    const char* name;
    const char* file;   // the database the fault is put into
    const char* table;  // ... and the table whose writes fail
    const char* error;  // the error event's message, up to its cause
  } cases[] = {
      {"live messages", "store.db", "messages", "store.db: insert message: "},
      {"contact names of the library", "session.db", "wa_contacts", "session.db: store contact: put contact name: "},
  };
  std::string device = Linked();
  std::string chat = AnyChat();
  std::unique_ptr<Helper> serve = Serve();
  const int rounds = SoakIterations(1);
  for (const Case& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      const std::string before = serve->out().Text();
      ExecSQL(data_ + "/" + c.file, Refuse(c.table));
      std::vector<std::string> texts;
      std::string name = fmt::format("Renamed {}", round);
      if (std::string(c.table) == "messages") {
        texts = Deliver(chat, fmt::format("outage {}", round), 3);
      } else {
        Sim({{"cmd", "rename_contact"}, {"jid", chat}, {"full_name", name}});
      }
      const std::string error =
          fmt::format(R"("type":"error","payload":{{"code":"internal","message":"{}{}"}})", c.error, kFault);
      ASSERT_TRUE(serve->out().WaitForCount(error, CountOf(before, error) + 1)) << serve->out().Text();
      // The client refuses, reconnects and is refused again: still one event.
      const std::size_t refusals = CountOf(serve->err().Text(), "event refused");
      ASSERT_TRUE(serve->err().WaitForCount("event refused", refusals + 1));
      EXPECT_EQ(Queued(device), texts.empty() ? 1u : texts.size());

      ExecSQL(data_ + "/" + c.file, kLift);
      SimWait("acked", device);
      // Each delivered event announced once, after the outage.
      const std::string after = serve->out().Text().substr(before.size());
      EXPECT_EQ(CountOf(after, error), 1u) << after;
      if (texts.empty()) {
        EXPECT_EQ(CountOf(after, fmt::format(R"("name":"{}")", name)), 1u) << after;
      } else {
        // Message events only: chat records repeat the pending messages' texts.
        for (const std::string& t : texts) {
          EXPECT_EQ(CountOf(after, fmt::format(R"("kind":"text","text":"{}"}}}})", t)), 1u) << after;
        }
        EXPECT_EQ(StoredCounts(texts), Once(texts));
      }
    }
  }
  serve->Send(Request("status", "s"));
  EXPECT_TRUE(serve->out().WaitForText(R"("id":"s")"));
  Interrupt(*serve);
}

// History chunks refused while a login pairs through serve: the one error
// event the host knows, and after the fault the same store as a clean sync.
TEST_F(RefusalTest, ServeStoresTheWholeHistoryAfterAnOutage) {
  auto pair = [&](const std::string& data, bool fault) {
    std::unique_ptr<Helper> serve = Run(data, "serve", {});
    serve->Send(Request("login", "l"));
    EXPECT_TRUE(serve->out().WaitForText(R"("id":"l")")) << serve->err().Text();
    // A history chunk writes its messages with the store's triggers off
    // and their search keys after them: refusing the keys refuses the chunk.
    if (fault) ExecSQL(data + "/store.db", Refuse("search_keys"));
    SimWait("qr", "", 1);
    std::string device = Sim({{"cmd", "scan"}}).value("device", "");
    if (fault) {
      const std::string error =
          R"("type":"error","payload":{"code":"internal","message":"failed to store history sync"})";
      EXPECT_TRUE(serve->out().WaitForText(error)) << serve->out().Text();
      EXPECT_TRUE(serve->err().WaitForCount("event refused", 2));
      EXPECT_GT(Queued(device), 0u);
      ExecSQL(data + "/store.db", kLift);
      SimWait("acked", device);
      EXPECT_TRUE(serve->out().WaitForText("history_sync_progress"));
      EXPECT_EQ(serve->out().Text().find(error), serve->out().Text().rfind(error)) << "more than one error event";
    } else {
      SimWait("acked", device);
    }
    Interrupt(*serve);
  };
  const std::string clean = dir_.File("clean");
  pair(clean, false);
  pair(data_, true);
  Snapshot want(clean + "/store.db"), got(data_ + "/store.db");
  EXPECT_EQ(got.Rows(kMessageRows).size(), want.Rows(kMessageRows).size());
  EXPECT_TRUE(got.Rows(kMessageRows) == want.Rows(kMessageRows))
      << RowDiff(want.Rows(kMessageRows), got.Rows(kMessageRows));
  EXPECT_TRUE(got.Rows(kChatRows) == want.Rows(kChatRows)) << RowDiff(want.Rows(kChatRows), got.Rows(kChatRows));
}

}  // namespace
}  // namespace ferrylink::e2e
