#include "cmd/ferrylink/signals.h"

#include <pthread.h>
#include <signal.h>

namespace ferrylink::cmd {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher() : token_(base::WithCancel(base::Background())) {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    token_.cancel();
  });
}

SignalWatcher::~SignalWatcher() {
  // A signal aimed at the watcher itself wakes it if it still waits; once it
  // has returned, its id stays valid until the join and nothing is sent.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

}  // namespace ferrylink::cmd
