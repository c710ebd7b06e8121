/*
 * Runs jobs on detached threads and reuses those that linger idle. Submit counts a job in before
 * it starts; finishAndWait counts it out and wakes WaitBelow. One mutex guards the counts and the
 * queue, and jobs run outside it.
 */
#include "internal/serve/workers.h"

#include <string>
#include <system_error>
#include <thread>

namespace ferrylink::serve {

base::Error Workers::Submit(std::function<void()> job) {
  {
    base::MutexLock lock(mu_);
    ++running_;
    // Each queued job already claims an idle thread that has yet to wake: with idle_ 1 and one job
    // queued, 1 > 1 fails and a new thread starts.
    if (idle_ > static_cast<int>(jobs_.size())) {
      jobs_.push_back(std::move(job));
      work_.NotifyOne();
      return base::Error();
    }
  }
  try {
    std::thread(runThread, shared_from_this(), std::move(job)).detach();
    return base::Error();
  } catch (const std::system_error& e) {
    base::MutexLock lock(mu_);
    --running_;
    changed_.NotifyAll();
    return base::Error::New(std::string("start worker: ") + e.what());
  }
}

int Workers::Running() {
  base::MutexLock lock(mu_);
  return running_;
}

void Workers::WaitBelow(int n) {
  base::MutexLock lock(mu_);
  while (running_ >= n) changed_.Wait(mu_);
}

void Workers::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  work_.NotifyAll();
}

void Workers::runThread(std::shared_ptr<Workers> self, std::function<void()> job) {
  while (job) {
    job();
    job = nullptr;  // what the job holds goes before its count does
    job = self->finishAndWait();
  }
}

std::function<void()> Workers::finishAndWait() {
  base::MutexLock lock(mu_);
  --running_;
  changed_.NotifyAll();
  ++idle_;
  const auto until = std::chrono::steady_clock::now() + kIdleLinger;
  while (jobs_.empty() && !closed_) {
    if (!work_.WaitUntil(mu_, until) && std::chrono::steady_clock::now() >= until) break;
  }
  --idle_;
  // A job queued just as the linger ran out, or before Close, is still taken here.
  if (jobs_.empty()) return nullptr;
  std::function<void()> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

}  // namespace ferrylink::serve
