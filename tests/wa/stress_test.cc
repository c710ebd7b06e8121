// The phone unlinks the device while live messages and history chunks flow
// and request workers send texts and look up names: no deadlock, nothing of
// the old session reported after the logout, and a clean close. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "testing/bounded.h"
#include "tests/wa/sim_fixture.h"

namespace ferrylink::wa::testing {
namespace {

// Counts every report by kind and notes each one that comes after the
// logged-out report.
class CountingReceiver final : public core::Updates {
 public:
  base::Error OnChatCleared(std::string_view, base::Instant) override {
    Note("cleared");
    return {};
  }
  base::Error OnChatDeleted(std::string_view, base::Instant) override {
    Note("chat_deleted");
    return {};
  }
  base::Error OnChatRenamed(std::string_view, std::string_view) override {
    Note("renamed");
    return {};
  }
  base::Error OnChatUpdate(const model::ChatUpdate&) override {
    Note("chat");
    return {};
  }
  void OnConnected() override { Note("connected"); }
  void OnDisconnected() override { Note("disconnected"); }
  void OnFatal(std::string_view, std::string_view) override { Note("fatal"); }
  base::Error OnHistorySync(const model::HistoryBatch&) override {
    Note("history");
    return {};
  }
  void OnLoggedOut(std::string_view reason) override {
    std::lock_guard lock(mu_);
    ++counts_["logged_out"];
    reason_ = reason;
    cv_.notify_all();
  }
  base::Error OnMessage(const model::ChatUpdate&, const model::Message&) override {
    Note("message");
    return {};
  }
  base::Error OnMessageDeleted(std::string_view, std::string_view) override {
    Note("deleted");
    return {};
  }
  base::Error OnMessageEdited(std::string_view, std::string_view, std::string_view) override {
    Note("edited");
    return {};
  }
  void OnPaired() override { Note("paired"); }
  void OnPairingFailed(std::string_view) override { Note("pairing_failed"); }
  void OnQR(std::string_view, base::Duration) override { Note("qr"); }
  void OnWriteFailed(const base::Error&) override { Note("write_failed"); }

  // Waits until `pred` holds for the counts; false after the safety net.
  bool WaitFor(const std::function<bool(std::map<std::string, int>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return pred(counts_); });
  }
  int Count(const std::string& kind) {
    std::lock_guard lock(mu_);
    return counts_[kind];
  }
  Lines AfterLogout() {
    std::lock_guard lock(mu_);
    return after_;
  }
  std::string Reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  void Note(const char* kind) {
    std::lock_guard lock(mu_);
    if (counts_["logged_out"] > 0) after_.push_back(kind);
    ++counts_[kind];
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  Lines after_;
  std::string reason_;
};

// Counters of work done by the test's own threads, waited on.
class Progress {
 public:
  void Add(int& counter) {
    std::lock_guard lock(mu_);
    ++counter;
    cv_.notify_all();
  }
  // Waits until `pred` holds; false after the safety net.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyNet, pred);
  }
  int Get(const int& counter) {
    std::lock_guard lock(mu_);
    return counter;
  }

  int delivered = 0;  // guarded by mu_
  int requests = 0;
  int sentOK = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(SimAdapterTest, ThePhoneUnlinksWhileEverythingRuns) {
  sim_ = sim::testing::StartSim(
      {"--generate", "chats=24,messages=3000,seed=7", "--chunk-bytes", "8192", "--log-level", "warn"});
  ASSERT_TRUE(sim_);
  CountingReceiver got;
  Options opt = AdapterOptions();
  opt.FullHistory = true;
  opt.Log = logging::NewTo(stderr_, logging::kInfo);
  opt.LibraryLogLevel = logging::kWarn;
  auto opened = Open(base::Background(), got, std::move(opt));
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Client> c = std::move(*opened);

  ASSERT_FALSE(c->StartPairing(pairing_.ctx));
  ASSERT_TRUE(got.WaitFor([](auto& n) { return n["qr"] > 0; }));
  Sim({{"cmd", "scan"}});

  // The phone writes in a few chats; request workers send and look up.
  // Declared after everything they use, so that a failed assertion below
  // stops and joins them on the way out.
  Progress p;
  std::jthread phone([&](std::stop_token stop) {
    auto control = ferrylink::testing::ControlClient::Dial(sim_->control());
    ASSERT_TRUE(control);
    for (int i = 0; !stop.stop_requested(); ++i) {
      auto r = (*control)->Call({{"cmd", "deliver"},
                                 {"chat", fmt::format("1555010{:04}@s.whatsapp.net", 9000 + i % 5)},
                                 {"text", fmt::format("live {}", i)}});
      ASSERT_TRUE(r) << r.error().message();
      p.Add(p.delivered);
    }
  });
  std::vector<std::jthread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        auto ctx = base::WithTimeout(base::Background(), std::chrono::seconds(10));
        std::string chat = fmt::format("1555010{:04}@s.whatsapp.net", 9000 + (w + i) % 5);
        if (c->SendText(ctx.ctx, chat, "ping")) p.Add(p.sentOK);
        (void)c->ResolveChatName(ctx.ctx, chat, false);
        (void)c->ResolveChatName(ctx.ctx, "120363000000009999@g.us", true);
        (void)c->IsConnected();
        (void)c->SelfChatIDs();
        p.Add(p.requests);
      }
    });
  }

  // Unlink once history chunks and live messages are both flowing.
  ASSERT_TRUE(got.WaitFor([](auto& n) { return n["history"] >= 3 && n["message"] >= 10; }));
  ASSERT_TRUE(p.WaitFor([&] { return p.sentOK > 0; })) << "requests ran while the session was up";
  Sim({{"cmd", "logout"}, {"reason", 401}});
  ASSERT_TRUE(got.WaitFor([](auto& n) { return n["logged_out"] > 0; }));
  EXPECT_FALSE(c->IsLoggedIn());

  // Keep everything going for a while on the fresh device.
  int requestsAtLogout = p.Get(p.requests);
  int deliveredAtLogout = p.Get(p.delivered);
  EXPECT_TRUE(p.WaitFor([&] { return p.requests >= requestsAtLogout + 30 && p.delivered >= deliveredAtLogout + 30; }))
      << "requests or the phone stopped making progress";
  phone.request_stop();
  for (auto& t : workers) t.request_stop();
  phone.join();
  for (auto& t : workers) t.join();

  EXPECT_FALSE(ferrylink::testing::RunWithin(kSafetyNet, "Close", [&c] { return c->Close(); }));
  c.reset();

  EXPECT_EQ(got.Reason(), "logged_out");
  EXPECT_EQ(got.Count("logged_out"), 1);
  EXPECT_EQ(got.AfterLogout(), Lines{}) << "reports of the old session after the logout";
}

}  // namespace
}  // namespace ferrylink::wa::testing
