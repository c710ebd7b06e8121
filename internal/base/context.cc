#include "internal/base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/thread_annotations.h"

namespace ferrylink::base {

struct Context::State {
  std::optional<Clock::time_point> deadline;  // constant after creation
  std::atomic<bool> done{false};

  Mutex mu;
  CondVar cv;  // signalled when done and when a callback finished running
  Error err FL_GUARDED_BY(mu);
  std::uint64_t next_id FL_GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks FL_GUARDED_BY(mu);
  std::uint64_t running FL_GUARDED_BY(mu) = 0;  // id of the callback being run
  std::vector<std::weak_ptr<State>> children FL_GUARDED_BY(mu);

  // Ends the token with `e` unless it already ended; propagates to children.
  void Cancel(const Error& e);

  // A pure query: a deadline that has passed reads as done, but ending the
  // token (and so running its callbacks) is left to the timer thread, so
  // that a caller may ask while it holds a lock one of the callbacks takes.
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
  bool IsDone() const { return done.load(std::memory_order_acquire) || Expired(); }
};

void Context::State::Cancel(const Error& e) {
  std::vector<std::weak_ptr<State>> kids;
  {
    MutexLock lock(mu);
    if (err) return;
    // Once the deadline has passed, Err() has been reading DeadlineExceeded
    // even before the timer got here; the token keeps that one error.
    err = Expired() ? DeadlineExceeded() : e;
    done.store(true, std::memory_order_release);
    kids.swap(children);
  }
  cv.NotifyAll();
  // Run the callbacks one at a time, each outside the lock, so that a
  // registration being destroyed can wait for the one that is running.
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(mu);
      if (callbacks.empty()) {
        running = 0;
        break;
      }
      auto it = callbacks.begin();
      running = it->first;
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    {
      MutexLock lock(mu);
      running = 0;
    }
    cv.NotifyAll();
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(e);
  }
}

namespace {

// One thread for every deadline in the process: it cancels each token when
// its deadline comes, so that waiters and callbacks see the end without
// polling. Never destroyed (threads may use tokens until the process exits).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      MutexLock lock(mu_);
      // Only a new first deadline needs the timer awake; for any other it
      // already sleeps until an earlier one. (Every request of the serve
      // loop adds one, and waking the timer each time costs a switch.)
      bool first = queue_.empty() || when < queue_.begin()->first;
      queue_.emplace(when, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
      if (!first) return;
    }
    cv_.NotifyAll();
  }

 private:
  void Loop() FL_NO_THREAD_SAFETY_ANALYSIS {
    mu_.Lock();
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.WaitUntil(mu_, it->first);
        continue;
      }
      std::weak_ptr<Context::State> w = std::move(it->second);
      queue_.erase(it);
      mu_.Unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded());
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  bool started_ FL_GUARDED_BY(mu_) = false;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_ FL_GUARDED_BY(mu_);
};

}  // namespace

struct ContextFactory {
  static CancelableContext Make(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
    auto state = std::make_shared<Context::State>();
    const auto& p = parent.state_;
    if (p && p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
    state->deadline = deadline;
    if (p) {
      Error parent_err;
      {
        MutexLock lock(p->mu);
        if (p->err) {
          parent_err = p->err;
        } else {
          // Drop links to children that are gone so long-lived parents with
          // many short-lived children do not grow without bound.
          std::erase_if(p->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
          p->children.push_back(state);
        }
      }
      if (parent_err) state->Cancel(parent_err);
    }
    if (deadline && !state->done.load()) {
      if (Context::Clock::now() >= *deadline) {
        state->Cancel(DeadlineExceeded());
      } else if (*deadline != Context::Clock::time_point::max() && (!p || p->deadline != deadline)) {
        // (The clock's last instant never comes: no timer for it.)
        DeadlineTimer::Get().Add(*deadline, state);
      }
    }
    return CancelableContext{Context(state), CancelFunc(state)};
  }
};

bool Context::Done() const { return state_ && state_->IsDone(); }

Error Context::Err() const {
  if (!state_ || !state_->IsDone()) return Error();
  {
    MutexLock lock(state_->mu);
    if (state_->err) return state_->err;
  }
  return DeadlineExceeded();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

void Context::Wait() const {
  if (!state_) {
    // The background token never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitUntil(Clock::time_point::max())) {
  }
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  State& s = *state_;
  if (s.IsDone()) return true;
  if (s.deadline && *s.deadline < until) until = *s.deadline;
  {
    MutexLock lock(s.mu);
    while (!s.err) {
      if (!s.cv.WaitUntil(s.mu, until) && Clock::now() >= until) break;
    }
  }
  return s.IsDone();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return Registration();
  if (!state_->IsDone()) {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  State& s = *state_;
  {
    MutexLock lock(s.mu);
    if (s.callbacks.erase(id_) == 0) {
      // Already taken by Cancel: wait until it has run. A callback must
      // therefore never destroy its own registration.
      while (s.running == id_) s.cv.Wait(s.mu);
    }
  }
  state_.reset();
  id_ = 0;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

Context Background() { return Context(); }

Context::Clock::time_point DeadlineAfter(Context::Clock::time_point from, std::chrono::nanoseconds d) {
  using TP = Context::Clock::time_point;
  const auto step = std::chrono::duration_cast<TP::duration>(d);
  if (step > TP::duration::zero() && from > TP::max() - step) return TP::max();
  if (step < TP::duration::zero() && from < TP::min() - step) return TP::min();
  return from + step;
}

CancelableContext WithCancel(const Context& parent) { return ContextFactory::Make(parent, std::nullopt); }

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return ContextFactory::Make(parent, DeadlineAfter(Context::Clock::now(), timeout));
}

}  // namespace ferrylink::base
