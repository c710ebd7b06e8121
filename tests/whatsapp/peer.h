// Test helpers for the client: a scripted service the test thread plays
// frame by frame over a real loopback connection, a handler that records
// events, and a logger that records lines. Every wait has a generous safety
// net that fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/whatsapp/proto_text.h"
#include "whatsapp/client.h"
#include "whatsapp/net/secure_channel.h"
#include "whatsapp/net/socket.h"

namespace ferrylink::whatsapp::testing {

inline constexpr auto kSafetyNet = std::chrono::seconds(20);

// A blocking queue with a safety net on Take.
template <class T>
class Queue {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return !items_.empty(); })) {
      ADD_FAILURE() << "nothing arrived within the safety net";
      return std::nullopt;
    }
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // True when nothing is waiting to be taken.
  bool Empty() {
    std::lock_guard lock(mu_);
    return items_.empty();
  }
  // Takes items until one satisfies `pred`; returns it.
  std::optional<T> TakeUntil(const std::function<bool(const T&)>& pred) {
    for (;;) {
      auto v = Take();
      if (!v || pred(*v)) return v;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// A short text for each event, to compare whole sequences.
std::string Describe(const Event& ev);

// Records the lines a client logs, at every level.
class LogRecorder final : public Logger {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Log(LogLevel, std::string_view text) override { lines.Put(std::string(text)); }
  std::shared_ptr<Logger> Sub(std::string_view) override { return NopLogger(); }
  // Waits for a line starting with one of `prefixes`; returns it.
  std::string WaitFor(std::vector<std::string> prefixes);

  Queue<std::string> lines;
};

// The service side: listens on a free loopback port with a static key of
// its own, and knows every device by the secret `kPeerSecret`.
inline constexpr char kPeerSecret[] = "sekrit";

class Peer {
 public:
  Peer();
  net::Address address() const { return listener_->address(); }
  // The public half of the peer's static key.
  const std::string& public_key() const { return key_.public_key; }

  // Takes the client's next connection, runs the handshake and reads its
  // Hello.
  std::unique_ptr<net::SecureConn> Accept(waproto::Hello* hello = nullptr);
  // Takes the client's next connection as it is, before any handshake.
  std::unique_ptr<net::Conn> AcceptRaw();
  // The next client frame; fails the test on a read error.
  static waproto::ClientFrame Read(net::SecureConn& c);
  // Sends a ServerFrame written in text format.
  static void Send(net::SecureConn& c, const std::string& frame_text);
  // Reads until the client closes its side; true when it did. The frames
  // read meanwhile go to `frames` when given.
  static bool WaitClosed(net::SecureConn& c, std::vector<std::string>* frames = nullptr);

 private:
  std::unique_ptr<net::Listener> listener_;
  net::KeyPair key_ = net::KeyPair::Generate();
};

}  // namespace ferrylink::whatsapp::testing
