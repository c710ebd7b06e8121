// The console watcher of `login` and `sync`: the service's event sink in a
// terminal. It prints QR codes to standard output and progress lines to
// standard error, and turns the events into three signals the command waits
// on: the connection is up, a failure ended the session, something happened.
//
// Each signal is a slot that holds at most one pending value. The sink puts a
// value in only when the slot is empty and drops it otherwise (nonBlocking),
// so it never waits: a burst of events leaves one pending activity signal and
// only the first failure is kept until the command takes it.
//
// Threads: sink() is called from whatever thread emits an event (the
// library's event threads, the adapter's tasks, the service's background
// look-ups), several at once. The wait functions are called by the command's
// main thread only, which is the one reader of the slots.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/protocol/records.h"

namespace ferrylink::cmd {

class watcher {
 public:
  // Neither stream is owned; both must outlive the watcher and every event
  // that may still reach sink(). The watcher itself is shared (newWatcher):
  // the sink handed to the service holds it, so an event that comes late
  // (from a task the adapter left behind) still finds it.
  watcher(base::Writer& out, base::Writer& errOut) : out_(out), errOut_(errOut) {}
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // The event sink handed to the service. Never blocks on the slots; writes
  // to the streams as they allow.
  void sink(std::string_view type, const protocol::Payload& payload) FL_EXCLUDES(mu_);

  // Returns the empty error once "connected" arrived, or the first failure,
  // ctx's error when it is cancelled, or "timed out waiting for connection"
  // when `limit` passed first. A value offered before the call is seen at once.
  base::Error waitConnected(const base::Context& ctx, base::Duration limit) FL_EXCLUDES(mu_);

  // Waits while events keep coming: returns the empty error when no event
  // arrived for `idle`, when `max` has passed since the call, or when ctx is
  // cancelled (an interrupt ends the sync as a normal end); returns the first
  // failure when one arrives.
  base::Error waitIdle(const base::Context& ctx, base::Duration idle, base::Duration max) FL_EXCLUDES(mu_);

 private:
  template <class T>
  void nonBlocking(std::optional<T>& slot, T value) FL_REQUIRES(mu_) {
    if (!slot) slot = std::move(value);
  }
  void offerFailure(base::Error err) FL_EXCLUDES(mu_);
  void drawQR(std::string_view code);

  base::Writer& out_;
  base::Writer& errOut_;

  base::Mutex mu_;
  base::CondVar changed_;  // signalled on every offer and when a waiter's ctx ends
  std::optional<bool> connected_ FL_GUARDED_BY(mu_);
  std::optional<base::Error> failed_ FL_GUARDED_BY(mu_);
  std::optional<bool> activity_ FL_GUARDED_BY(mu_);
};

// A watcher printing QR codes to `out` and progress lines to `errOut`.
std::shared_ptr<watcher> newWatcher(base::Writer& out, base::Writer& errOut);

// Evaluates `cond` every 200 milliseconds until it holds, `limit` has passed
// or ctx is cancelled, whichever comes first; the outcome is not reported.
void waitFor(const base::Context& ctx, const std::function<bool()>& cond, base::Duration limit);

}  // namespace ferrylink::cmd
