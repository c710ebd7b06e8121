// Connections dropped by wa-sim without a word, as a network loss would,
// in the middle of a full-history sync and of live traffic into `serve`.
// The program reconnects by itself; every message is stored exactly once
// and `serve` reports every delivered message exactly once.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/faults.h"

namespace ferrylink::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class DropTest : public FaultTest {
 protected:
  // Drops the device's connection once it is up and waits until the
  // program has connected again by itself.
  void DropAndAwaitReconnect(const std::string& device) {
    SimWait("connected", device);
    Json dropped = Sim({{"cmd", "drop"}, {"device", device}});
    EXPECT_EQ(dropped.value("device", ""), device);
    SimWait("connected", device);
  }

  static long Millis(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
  }
};

TEST_F(DropTest, TheProgramReconnectsAndKeepsEveryMessageOnce) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  const Reference ref = CleanSync(dir_.File("reference"));
  ASSERT_FALSE(HasFailure());
  const int drops = SoakIterations(3);
  std::mt19937_64 rng(SoakSeed());

  // During the history: logins of new devices, up to three drops each, at
  // random chunks short of the last one.
  std::string data, device;
  Clock::time_point start = Clock::now();
  for (int done = 0, login = 0; done < drops; ++login) {
    SCOPED_TRACE("login " + std::to_string(login));
    data = dir_.File("history" + std::to_string(login));
    std::unique_ptr<Helper> h = StartLogin(data, device);
    ASSERT_FALSE(device.empty());
    std::vector<std::size_t> at(static_cast<std::size_t>(std::min(3, drops - done)));
    for (std::size_t& chunk : at) chunk = std::uniform_int_distribution<std::size_t>(0, ref.totals.size() - 1)(rng);
    std::sort(at.begin(), at.end());
    for (std::size_t chunk : at) {
      // Chunks sent again after a drop print lines too: the count of lines
      // only runs ahead of the chunks, never behind.
      ASSERT_TRUE(h->err().WaitForCount(kProgress, chunk)) << h->err().Text();
      RandomPause(rng, 20000);
      DropAndAwaitReconnect(device);
      ++done;
    }
    SimWait("acked", device);
    Interrupt(*h);
    CheckSound(data);
    ExpectSameAsReference(data, ref);
    if (HasFailure()) return;
  }
  std::cout << drops << " drops during the history: " << Millis(start) << " ms" << std::endl;

  // Live traffic into `serve` on the last, fully synced data directory:
  // batches of messages into one-to-one chats with a drop at a random
  // point of each, some delivered while the connection is down.
  const std::string own = Sim({{"cmd", "status"}}).value("account", "");
  std::vector<std::string> people;
  for (const std::string& row : ref.chats) {
    std::string chat = row.substr(0, row.find('|'));
    if (chat.ends_with("@s.whatsapp.net") && chat != own) people.push_back(chat);
  }
  ASSERT_FALSE(people.empty());
  start = Clock::now();
  std::unique_ptr<Helper> serve = Run(data, "serve", {});
  ASSERT_TRUE(serve->out().WaitForText(R"("type":"connected")")) << serve->err().Text();
  constexpr int kBatch = 8;
  std::vector<std::string> delivered;
  for (int d = 0; d < drops; ++d) {
    const int dropAt = std::uniform_int_distribution<int>(0, kBatch)(rng);
    for (int k = 0; k <= kBatch; ++k) {
      if (k == dropAt) {
        SimWait("connected", device);
        Json dropped = Sim({{"cmd", "drop"}, {"device", device}});
        EXPECT_EQ(dropped.value("device", ""), device);
      }
      if (k == kBatch) break;
      const std::string& chat = people[std::uniform_int_distribution<std::size_t>(0, people.size() - 1)(rng)];
      Json sent = Sim({{"cmd", "deliver"}, {"chat", chat}, {"text", "live " + std::to_string(delivered.size())}});
      ASSERT_TRUE(sent.contains("id")) << sent.dump();
      delivered.push_back(sent["id"].get<std::string>());
    }
  }
  // Every event handled (wa-sim has every acknowledgement) and written.
  SimWait("connected", device);
  SimWait("acked", device);
  for (const std::string& id : delivered) {
    ASSERT_TRUE(serve->out().WaitForText(R"("message_id":")" + id + '"')) << id;
  }
  serve->Send(R"({"v":1,"type":"shutdown","id":"end"})");
  serve->CloseInput();
  EXPECT_EQ(serve->Wait(), 0) << serve->err().Text();
  stderrs_.push_back(serve->err().Text());

  std::map<std::string, int> events;
  for (const std::string& line : serve->out().Lines()) {
    Json envelope = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(envelope.is_discarded()) << line;
    if (envelope["type"] == "message") ++events[envelope["payload"]["message_id"].get<std::string>()];
  }
  std::map<std::string, int> want;
  for (const std::string& id : delivered) want[id] = 1;
  EXPECT_EQ(events, want);

  Snapshot store(data + "/store.db");
  EXPECT_EQ(store.Integrity(), "ok");
  std::vector<std::string> rows = store.Rows("SELECT message_id, count(*) FROM messages GROUP BY message_id");
  std::map<std::string, int> stored;
  for (const std::string& row : rows) {
    auto bar = row.find('|');
    stored[row.substr(0, bar)] = std::stoi(row.substr(bar + 1));
  }
  for (const std::string& id : delivered) EXPECT_EQ(stored[id], 1) << id;
  EXPECT_EQ(store.Rows("SELECT count(*) FROM messages"),
            std::vector<std::string>{std::to_string(ref.keys.size() + delivered.size())});
  std::cout << drops << " drops during live traffic, " << delivered.size() << " messages: " << Millis(start) << " ms"
            << std::endl;
}

}  // namespace
}  // namespace ferrylink::e2e
