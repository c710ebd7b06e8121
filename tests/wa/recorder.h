// A core::Updates receiver that writes every call down as one line of text,
// so that tests compare whole sequences of what the adapter reported. Lines
// are taken in order with a generous safety net; a receiver call can be made
// to block until the test lets it go, or the safety net runs out, or the
// recorder goes (its destructor lets a blocked call go and waits for it to
// leave, so a test that fails before Release neither hangs nor frees what
// that call still uses).
//
// Thread safety: the adapter calls it from any thread; the test takes lines
// from its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/time.h"
#include "internal/core/service.h"
#include "internal/model/model.h"

namespace ferrylink::wa::testing {

inline constexpr auto kSafetyNet = std::chrono::seconds(30);

// "<chat>[ group][ name=...][ archived=...][ muted_until=...][ unread=...]":
// only the fields the update sets.
inline std::string Describe(const model::ChatUpdate& u) {
  std::string out = u.ChatID;
  if (u.IsGroup) out += " group";
  if (!u.Name.empty()) out += " name=" + base::Quote(u.Name);
  if (u.Archived) out += fmt::format(" archived={}", *u.Archived);
  if (u.MutedUntil) out += fmt::format(" muted_until={}", *u.MutedUntil);
  if (u.UnreadCount) out += fmt::format(" unread={}", *u.UnreadCount);
  return out;
}

// "<chat> <id> from <sender>[ me] <time> <kind> <quoted text>", network
// shown only when it is not "whatsapp".
inline std::string Describe(const model::Message& m) {
  std::string out = fmt::format("{} {} from {}{} {} {} {}", m.ChatID, m.MessageID, m.SenderID, m.FromMe ? " me" : "",
                                base::FormatRFC3339Nano(m.Timestamp), m.Kind, base::Quote(m.Text));
  if (!m.TargetMessageID.empty()) out += " target=" + m.TargetMessageID;
  if (m.Network != model::kNetwork) out += " network=" + base::Quote(m.Network);
  return out;
}

class Recorder final : public core::Updates {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() override {
    Release();
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return inside_ == 0; })) {
      ADD_FAILURE() << "a receiver call is still blocked as the recorder goes";
    }
  }

  base::Error OnChatCleared(std::string_view chatID, base::Instant upTo) override {
    return Written(fmt::format("cleared {} up to {}", chatID, base::FormatRFC3339Nano(upTo)));
  }
  base::Error OnChatDeleted(std::string_view chatID, base::Instant upTo) override {
    return Written(fmt::format("chat_deleted {} up to {}", chatID, base::FormatRFC3339Nano(upTo)));
  }
  base::Error OnChatRenamed(std::string_view chatID, std::string_view name) override {
    return Written(fmt::format("renamed {} {}", chatID, base::Quote(name)));
  }
  base::Error OnChatUpdate(const model::ChatUpdate& update) override { return Written("chat " + Describe(update)); }
  base::Error OnChatMarkedUnread(std::string_view chatID) override {
    return Written(fmt::format("marked unread {}", chatID));
  }
  void OnConnected() override { Put("connected"); }
  void OnDisconnected() override { Put("disconnected"); }
  void OnFatal(std::string_view code, std::string_view message) override {
    Put(fmt::format("fatal {}: {}", code, message));
  }
  base::Error OnHistorySync(const model::HistoryBatch& batch) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(batch);
    }
    return Written(fmt::format("history {} {} {}% chats={} messages={}", batch.SyncType, batch.ChunkOrder,
                               batch.Progress, batch.Chats.size(), batch.Messages.size()));
  }
  void OnLoggedOut(std::string_view reason) override { Put(fmt::format("logged_out {}", reason)); }
  base::Error OnMessage(const model::ChatUpdate& update, const model::Message& message) override {
    return Written("message " + Describe(message) + " | chat " + Describe(update));
  }
  base::Error OnMessageDeleted(std::string_view chatID, std::string_view messageID) override {
    return Written(fmt::format("deleted {} {}", chatID, messageID));
  }
  base::Error OnMessageEdited(std::string_view chatID, std::string_view messageID, std::string_view text) override {
    return Written(fmt::format("edited {} {} {}", chatID, messageID, base::Quote(text)));
  }
  void OnPaired() override { Put("paired"); }
  void OnPairingFailed(std::string_view reason) override { Put(fmt::format("pairing_failed {}", reason)); }
  void OnQR(std::string_view code, base::Duration validity) override {
    Put(fmt::format("qr {} {}", code.substr(0, code.find(',')), base::FormatDuration(validity)));
  }
  void OnWriteFailed(const base::Error& err) override { Put("write_failed " + err.message()); }

  // While set, every report that writes is recorded and then refuses with
  // `err`, as a receiver whose store fails does.
  void RefuseWrites(base::Error err) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(err);
  }

  // The next line; "nothing" (and a test failure) when none came in time.
  std::string Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return !lines_.empty(); })) {
      ADD_FAILURE() << "no report within the safety net";
      return "nothing";
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // The next `n` lines.
  std::vector<std::string> Next(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Next());
    return out;
  }
  // Takes lines up to and including the first that starts with `prefix`;
  // returns that one.
  std::string NextStartingWith(std::string_view prefix) {
    for (;;) {
      std::string line = Next();
      if (line == "nothing" || line.starts_with(prefix)) return line;
    }
  }
  // The lines that came so far, taken.
  std::vector<std::string> Drain() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
  }
  // Every batch reported so far, in order.
  std::vector<model::HistoryBatch> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  // Makes the next report whose line starts with `prefix` block (before it
  // is recorded) until Release; Blocked waits until one does.
  void BlockOn(std::string prefix) {
    std::lock_guard lock(mu_);
    block_prefix_ = std::move(prefix);
  }
  bool Blocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafetyNet, [&] { return blocked_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    block_prefix_.reset();
    cv_.notify_all();
  }

 private:
  void Put(std::string line) {
    std::unique_lock lock(mu_);
    if (block_prefix_ && line.starts_with(*block_prefix_)) {
      blocked_ = true;
      ++inside_;
      cv_.notify_all();
      if (!cv_.wait_for(lock, kSafetyNet, [&] { return !block_prefix_; })) {
        ADD_FAILURE() << "a report blocked on \"" << *block_prefix_ << "\" was never released";
      }
      --inside_;
    }
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  base::Error Written(std::string line) {
    Put(std::move(line));
    std::lock_guard lock(mu_);
    return refusal_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<model::HistoryBatch> batches_;
  std::optional<std::string> block_prefix_;
  bool blocked_ = false;
  int inside_ = 0;  // receiver calls blocked in Put now
  base::Error refusal_;
};

}  // namespace ferrylink::wa::testing
