// Test doubles for the serve loop: a scripted input the test feeds line by
// line, an output that a test can wait on, and a fixture that runs the loop
// on a thread of its own over a real store and the fake network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/protocol/writer.h"
#include "internal/serve/serve.h"
#include "testing/bounded.h"
#include "testing/service_fixture.h"

namespace ferrylink::serve::testing {

// Safety net for every wait on the loop: far longer than any of them takes.
inline constexpr auto kPatience = std::chrono::seconds(60);

// A one-shot signal.
class Latch {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Input the test hands out chunk by chunk: each Read returns one pushed
// chunk whole (chunks must fit the reader's 64 KiB buffer), blocks while
// none is waiting, and reports the end of input (or a failure) once the
// chunks before Close or FailWith are gone. `released` fires when the
// input is destroyed, that is when the loop's reader thread has let go of it.
class ScriptInput final : public base::Reader {
 public:
  explicit ScriptInput(std::shared_ptr<Latch> released) : released_(std::move(released)) {}
  ~ScriptInput() override { released_->Notify(); }

  // Called at the start of every Read with its number (1, 2, ...), on the
  // reader thread, before any chunk is taken. Set before the loop starts.
  std::function<void(int)> onRead;

  void Push(std::string chunk) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void Close() { End(base::Error()); }
  void FailWith(base::Error err) { End(std::move(err)); }

  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Waits until Read has been called `n` times; false when the safety net
  // ran out. The reader calls Read for line k+1 only after the loop took
  // line k.
  bool WaitForReads(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return reads_ >= n; });
  }

  base::Result<std::size_t> Read(std::span<char> buf) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++reads_;
      cv_.notify_all();
    }
    if (onRead) onRead(n);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || ended_; });
    if (chunks_.empty()) {
      if (fail_) return base::Fail(fail_);
      return std::size_t{0};
    }
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (chunk.size() > buf.size()) {
      ADD_FAILURE() << "chunk of " << chunk.size() << " bytes does not fit a read of " << buf.size();
      return std::size_t{0};
    }
    std::copy(chunk.begin(), chunk.end(), buf.begin());
    return chunk.size();
  }

 private:
  void End(base::Error err) {
    std::lock_guard lock(mu_);
    ended_ = true;
    fail_ = std::move(err);
    cv_.notify_all();
  }

  std::shared_ptr<Latch> released_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  base::Error fail_;
  int reads_ = 0;
};

// Records everything written and lets a test wait for what it expects.
// Thread-safe.
class WaitableWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail(fail_);
    buf_.append(data);
    cv_.notify_all();
    return data.size();
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return buf_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until `pred` holds for the text written so far; false when the
  // safety net ran out.
  bool WaitFor(const std::function<bool(const std::string&)>& pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(buf_); });
  }
  bool WaitForLines(std::size_t n) const {
    return WaitFor(
        [n](const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= n; });
  }
  bool WaitForText(std::string_view text) const {
    return WaitFor([text](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string buf_;
  base::Error fail_;
};

// The loop over a real store with the fake network, logged in and
// connected. Events go to the same protocol writer as the replies, as in
// `ferrylink serve`. Log records carry the fixed time 2024-05-10T12:00:00Z.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(base::Background(), dir_.File("store.db"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    log_ = logging::NewTo(
        logs_, logging::kDebug, [] { return core::testing::kNow; }, base::TimeZone::Utc());
    net_.logged_in = true;
    net_.connected = true;
    net_.sent_at = core::testing::kNow;
    MakeService(false);
    input_ = std::make_shared<ScriptInput>(released_);
  }

  // (Re)creates the service; call before Start.
  void MakeService(bool readOnly) {
    if (svc_) svc_->Close();
    svc_ = core::Service::New(
        store_,
        [this](std::string_view type, const protocol::Payload& payload) { (void)writer_.Send(type, "", payload); },
        readOnly, log_, [] { return core::testing::kNow; }, base::TimeZone::Utc());
    svc_->Attach(&net_);
  }

  void TearDown() override {
    // A reader still waiting for input gets its end, hands it over to a
    // loop that is gone and lets go of the input.
    if (input_) input_->Close();
    if (loop_.valid()) (void)Finish();
    input_.reset();
    EXPECT_TRUE(released_->Wait()) << "the reader thread kept the input";
    if (svc_) svc_->Close();
    svc_.reset();
    if (store_) (void)store_->Close();
  }

  // Runs the loop on a thread of its own over the fixture's input.
  void Start(Options opts = {}) {
    loop_ = ferrylink::testing::StartDetached(
        [this, opts, ctx = caller_.ctx] { return serve::Run(ctx, *svc_, input_, writer_, log_, opts); });
  }

  // Waits for Run to return and gives its result. A loop still running
  // after kPatience fails the test and ends the test program: it uses the
  // fixture, which cannot go while it runs.
  base::Error Finish(std::source_location at = std::source_location::current()) {
    return ferrylink::testing::Settle(loop_, kPatience, "serve::Run", at);
  }

  // Feeds one line (a line feed is added).
  void Send(const std::string& line) { input_->Push(line + "\n"); }

  // The token of the newest logout the network saw.
  base::Context LogoutToken() {
    std::lock_guard lock(net_.mu);
    return net_.logout_ctx;
  }

  std::vector<std::string> Out() const { return out_.Lines(); }
  std::vector<std::string> Logs() const { return logs_.Lines(); }

  ferrylink::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  WaitableWriter logs_;
  logging::Logger log_;
  core::testing::FakeNetwork net_;
  WaitableWriter out_;
  protocol::Writer writer_{out_};
  std::shared_ptr<core::Service> svc_;
  std::shared_ptr<Latch> released_ = std::make_shared<Latch>();
  std::shared_ptr<ScriptInput> input_;
  base::CancelableContext caller_ = base::WithCancel(base::Background());
  std::future<base::Error> loop_;  // valid from Start until Finish
};

// The log line of a record at the fixture's fixed time.
inline std::string LogLine(std::string_view level, std::string_view rest) {
  return "time=2024-05-10T12:00:00.000Z level=" + std::string(level) + " msg=" + std::string(rest);
}

}  // namespace ferrylink::serve::testing
