// Test doubles for the service: a network that records calls and can be
// told to fail, a sink that records every event in order, and a fixture
// with a real store file in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/io.h"
#include "internal/core/service.h"
#include "testing/temp_dir.h"

namespace ferrylink::core::testing {

struct Event {
  std::string type;
  protocol::Payload payload;
};

class RecordingSink {
 public:
  Sink sink() {
    return [this](std::string_view type, const protocol::Payload& p) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(type), p});
    };
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> t;
    for (const auto& e : events_) t.push_back(e.type);
    return t;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Safety net for every wait of the fakes: far longer than any takes.
inline constexpr auto kPatience = std::chrono::seconds(60);

// A gate a fake call can wait on until the test opens it. A gate opens
// when it goes, and waits (bounded) for the calls inside it to leave, so a
// test that fails before Open neither hangs nor leaves a call waiting on
// freed memory.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kPatience, [&] { return waiting_ == 0; })) {
      ADD_FAILURE() << "a call still waits on a gate that goes";
    }
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or `ctx` ends; true when opened. A gate that stays
  // shut for kPatience fails the test and counts as not opened.
  bool Wait(const base::Context& ctx) {
    // Told by the callback, which runs when the token ends (also by its
    // deadline, on the timer thread), so the wait needs no polling.
    bool ended = false;
    auto reg = ctx.OnDone([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    if (!cv_.wait_for(lock, kPatience, [&] { return open_ || ended; })) {
      ADD_FAILURE() << "a gate stayed shut for " << kPatience.count() << " s";
    }
    --waiting_;
    cv_.notify_all();
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;  // calls inside Wait
};

class FakeNetwork final : public Network {
 public:
  // State the test sets; read by the fake under its lock.
  std::mutex mu;
  bool logged_in = false;
  bool connected = false;
  std::vector<std::string> self_ids;
  base::Error connect_err, logout_err, pairing_err, archive_err, send_err;
  base::Result<std::string> resolved = std::string();
  Gate* resolve_gate = nullptr;      // when set, ResolveChatName waits on it
  Gate* logout_gate = nullptr;       // when set, Logout waits on it (failing when its token ends)
  base::Context logout_ctx;          // the token of the last Logout
  int logouts_running = 0;           // Logout calls in progress
  int logouts_peak = 0;              // the most that were ever in progress at once
  std::condition_variable calls_cv;  // signalled when Logout is called
  std::vector<std::string> calls;
  base::Context pairing_ctx;
  std::optional<model::Message> archived_last;
  base::Instant sent_at{};  // the Timestamp of messages SendText returns
  // When set, runs once, outside the lock, after the next IsConnected has
  // read `connected` and before it returns that value: the session may
  // change between a caller's look and its use of it.
  std::function<void()> after_is_connected;
  std::atomic<int> resolves_finished{0};
  std::atomic<int> resolves_running{0};  // ResolveChatName calls in progress
  std::atomic<int> resolves_peak{0};     // the most that were ever in progress at once

  base::Error Archive(const base::Context&, std::string_view chatID, bool archived,
                      const std::optional<model::Message>& last) override {
    std::lock_guard lock(mu);
    calls.push_back("Archive " + std::string(chatID) + (archived ? " true" : " false"));
    archived_last = last;
    return archive_err;
  }
  base::Error Connect(const base::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("Connect");
    return connect_err;
  }
  void Disconnect() override {
    std::lock_guard lock(mu);
    calls.push_back("Disconnect");
  }
  bool IsConnected() override {
    bool now;
    std::function<void()> then;
    {
      std::lock_guard lock(mu);
      now = connected;
      then = std::exchange(after_is_connected, nullptr);
    }
    if (then) then();
    return now;
  }
  bool IsLoggedIn() override {
    std::lock_guard lock(mu);
    return logged_in;
  }
  base::Error Logout(const base::Context& ctx) override {
    Gate* gate;
    base::Error err;
    {
      std::lock_guard lock(mu);
      calls.push_back("Logout");
      logout_ctx = ctx;
      gate = logout_gate;
      err = logout_err;
      logouts_peak = std::max(logouts_peak, ++logouts_running);
      calls_cv.notify_all();
    }
    // Like a real network call, the logout stops when its token ends, also
    // just after the gate opened.
    if (gate != nullptr && (!gate->Wait(ctx) || ctx.Done())) err = ctx.Err();
    std::lock_guard lock(mu);
    --logouts_running;
    return err;
  }
  // Waits until `n` calls were made; false when the safety net ran out.
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu);
    return calls_cv.wait_for(lock, kPatience, [&] { return calls.size() >= n; });
  }
  base::Result<std::string> ResolveChatName(const base::Context& ctx, std::string_view chatID, bool isGroup) override {
    Gate* gate;
    base::Result<std::string> result = std::string();
    {
      std::lock_guard lock(mu);
      calls.push_back("ResolveChatName " + std::string(chatID) + (isGroup ? " group" : ""));
      gate = resolve_gate;
      result = resolved;
    }
    int now = ++resolves_running;
    for (int peak = resolves_peak.load(); now > peak && !resolves_peak.compare_exchange_weak(peak, now);) {
    }
    if (gate != nullptr && !gate->Wait(ctx)) result = base::Fail(ctx.Err());
    --resolves_running;
    ++resolves_finished;
    return result;
  }
  std::vector<std::string> SelfChatIDs() override {
    std::lock_guard lock(mu);
    return self_ids;
  }
  base::Result<model::Message> SendText(const base::Context&, std::string_view chatID, std::string_view text) override {
    std::lock_guard lock(mu);
    calls.push_back("SendText " + std::string(chatID));
    if (send_err) return base::Fail(send_err);
    return model::Message{.Network = "whatsapp",
                          .ChatID = std::string(chatID),
                          .MessageID = "SENT1",
                          .SenderID = "100@s.whatsapp.net",
                          .FromMe = true,
                          .Timestamp = sent_at,
                          .Kind = "text",
                          .Text = std::string(text)};
  }
  base::Error StartPairing(const base::Context& ctx) override {
    std::lock_guard lock(mu);
    calls.push_back("StartPairing");
    pairing_ctx = ctx;
    return pairing_err;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

inline base::Instant At(int y, int mo, int d, int h, int mi, int s = 0) {
  return base::TimeZone::Utc().FromCivil(base::CivilTime{y, mo, d, h, mi, s, 0, 0});
}

// The clock the fixture's service reads.
inline const base::Instant kNow = At(2024, 5, 10, 12, 0);

inline model::Message Msg(std::string chat, std::string id, bool fromMe, base::Instant t, std::string kind = "text",
                          std::string text = "hi") {
  return model::Message{.Network = "whatsapp",
                        .ChatID = chat,
                        .MessageID = std::move(id),
                        .SenderID = fromMe ? "100@s.whatsapp.net" : chat,
                        .FromMe = fromMe,
                        .Timestamp = t,
                        .Kind = std::move(kind),
                        .Text = std::move(text)};
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(base::Background(), dir_.File("store.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    log_ = logging::NewTo(
        logs_, logging::kDebug, [] { return kNow; }, base::TimeZone::Utc());
    svc_ = Make(false);
  }
  void TearDown() override {
    if (svc_) svc_->Close();
    svc_.reset();
    if (store_) (void)store_->Close();
  }

  std::shared_ptr<Service> Make(bool readOnly, base::TimeZone loc = base::TimeZone::Utc()) {
    auto svc = Service::New(
        store_, sink_.sink(), readOnly, log_, [] { return kNow; }, loc);
    return svc;
  }

  // Stores a message through the service and forgets its events.
  void Seed(const model::Message& m, std::string name = "", bool group = false) {
    svc_->OnMessage(model::ChatUpdate{.ChatID = m.ChatID, .IsGroup = group, .Name = std::move(name)}, m);
    svc_->WaitIdle();
    sink_.clear();
  }

  std::string Logs() const { return logs_.str(); }

  ferrylink::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  base::BufferWriter logs_;
  logging::Logger log_;
  RecordingSink sink_;
  FakeNetwork net_;
  std::shared_ptr<Service> svc_;
};

// The protocol error inside a failed result.
inline protocol::Error ErrOf(const base::Error& e) { return protocol::AsError(e); }

template <class T>
const T& As(const Event& e) {
  return std::get<T>(e.payload);
}

}  // namespace ferrylink::core::testing
