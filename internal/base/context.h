// Cancellation tokens with optional deadlines, in the manner of Go's context:
// a token is cancelled by its cancel function, by its parent, or when its
// deadline passes, and then stays cancelled with one error for good.
//
// Thread safety: Context and CancelFunc may be copied and used from any
// thread. Callbacks registered with OnDone run on the thread that cancels
// (or on the internal deadline timer thread), outside every lock of this
// module; they must be short and must not block. Done(), Err() and the
// waits are pure queries: a token whose deadline has passed reads as done
// with DeadlineExceeded() at once, but its callbacks run only when the timer
// thread ends it, never inside those calls, so a waiter may hold a lock that
// one of the token's callbacks takes while it asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace ferrylink::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;  // internal

  // The background token: never cancelled, no deadline.
  Context() = default;

  // True once the token is cancelled or its deadline has passed.
  bool Done() const;

  // Empty while not done; afterwards Canceled() or DeadlineExceeded() (or the
  // error its parent ended with).
  Error Err() const;

  // The deadline, if this token or one of its ancestors has one.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the token is done. Never returns for the background token.
  void Wait() const;

  // Blocks until the token is done or `until` has come; true when done.
  bool WaitUntil(Clock::time_point until) const;

  // Runs `fn` once when the token is done; at once on this thread when it
  // already is. Destroying the returned registration unregisters `fn`; if
  // `fn` is running at that moment the destructor waits for it to return, so
  // `fn` never runs after its registration is gone.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void Reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels the token it was made with. Calling it more than once is harmless.
// Destroying it cancels too, so a derived token never outlives its scope.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

Context Background();

// A child of `parent` that ends with the parent or when `cancel` is called.
CancelableContext WithCancel(const Context& parent);

// A child of `parent` that also ends `timeout` from now (a deadline beyond
// the clock's range is the clock's last instant: in effect never).
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// `from` + `d`, saturated to the clock's range, so that a duration near the
// largest one (a user's "--max 2562047h") gives a far deadline instead of
// one in the past.
Context::Clock::time_point DeadlineAfter(Context::Clock::time_point from, std::chrono::nanoseconds d);

}  // namespace ferrylink::base
