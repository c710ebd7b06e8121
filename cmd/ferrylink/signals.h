// The run-wide cancellation token, driven by SIGINT and SIGTERM.
//
// The constructor blocks both signals in the calling thread, so every
// thread started after it inherits the block and no signal ever runs its
// default action; then it starts the watcher thread, which waits for one of
// them and cancels the token. The watcher stops after that first signal and
// the signals stay blocked, so later ones remain pending and are absorbed:
// the command in progress notices the cancelled token and ends by itself.
//
// Construct it in main() before any other thread starts (a thread started
// earlier could take the signal with its default action, ending the
// process). One per process.
#pragma once

#include <thread>

#include "internal/base/context.h"

namespace ferrylink::cmd {

class SignalWatcher {
 public:
  SignalWatcher();
  // Ends the watcher if it still waits (cancelling the token) and joins it.
  // The signals stay blocked.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  const base::Context& ctx() const { return token_.ctx; }

 private:
  base::CancelableContext token_;
  std::thread watcher_;
};

}  // namespace ferrylink::cmd
