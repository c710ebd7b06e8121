/*
 * Runs functions on threads of their own and gathers the threads again, joining those that have
 * ended and, when told to, detaching the rest. Each task has a flag under its id in a state shared
 * with its thread; collect reads the flags to choose between join and detach. Where both locks are
 * needed, mu_ is taken before the state's mutex; a task marking its end takes only the latter.
 */
#include "internal/wa/tasks.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace ferrylink::wa {

Tasks::~Tasks() { collect(/*detach=*/true); }

void Tasks::Start(std::function<void()> fn) {
  collect(/*detach=*/false);
  base::MutexLock lock(mu_);
  // The flag exists before the thread does, so even a very short task finds its entry to set.
  std::uint64_t id = ++next_;
  {
    base::MutexLock s(state_->mu);
    state_->ended[id] = false;
  }
  threads_.emplace(id, std::thread([state = state_, id, fn = std::move(fn)] {
                     fn();
                     base::MutexLock s(state->mu);
                     // Absent when the task was detached: nobody counts it any more.
                     if (auto it = state->ended.find(id); it != state->ended.end()) it->second = true;
                     state->done.NotifyAll();
                   }));
}

bool Tasks::Run(std::function<void()> fn, base::Duration bound) {
  struct Done {
    base::Mutex mu;
    base::CondVar cv;
    bool ended FL_GUARDED_BY(mu) = false;
  };
  // Shared, as a task that outlasts `bound` still sets `ended` after Run has returned.
  auto done = std::make_shared<Done>();
  Start([done, fn = std::move(fn)] {
    fn();
    base::MutexLock lock(done->mu);
    done->ended = true;
    done->cv.NotifyAll();
  });
  const auto until = std::chrono::steady_clock::now() + bound;
  base::MutexLock lock(done->mu);
  while (!done->ended && done->cv.WaitUntil(done->mu, until)) {
  }
  return done->ended;
}

int Tasks::Wait(base::Duration bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  {
    base::MutexLock s(state_->mu);
    auto running = [&]() FL_REQUIRES(state_->mu) {
      for (const auto& [id, ended] : state_->ended) {
        if (!ended) return true;
      }
      return false;
    };
    while (running()) {
      if (!state_->done.WaitUntil(state_->mu, until)) break;
    }
  }
  return collect(/*detach=*/true);
}

int Tasks::collect(bool detach) {
  std::vector<std::thread> ended;
  int detached = 0;
  {
    base::MutexLock lock(mu_);
    base::MutexLock s(state_->mu);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto flag = state_->ended.find(it->first);
      bool done = flag != state_->ended.end() && flag->second;
      if (!done && !detach) {
        ++it;
        continue;
      }
      if (done) {
        ended.push_back(std::move(it->second));
      } else {
        it->second.detach();
        ++detached;
      }
      // A detached thread looks its flag up with find, so once erased here the entry does not come
      // back.
      if (flag != state_->ended.end()) state_->ended.erase(flag);
      it = threads_.erase(it);
    }
  }
  // Joined outside the locks: an ended task may still be releasing what it
  // captured.
  for (std::thread& t : ended) t.join();
  return detached;
}

}  // namespace ferrylink::wa
