// The serve loop's workers: one thread per running request, and the count
// of running requests that the loop waits on. A thread that has answered its
// request stays a while for the next one (kIdleLinger) before it ends, so
// that a busy host does not pay for starting a thread per request; each
// running request still has a thread of its own.
//
// Threads: the loop's thread submits and waits; worker threads run jobs.
// Shared by ownership (std::shared_ptr) with the worker threads, which may
// outlive the loop: after a job's count is released a thread touches
// nothing but this object.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace ferrylink::serve {

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  // How long a thread without a request waits for the next one.
  static constexpr std::chrono::seconds kIdleLinger{30};

  // Counts a request in and runs `job` on an idle thread, else on a new
  // one; the count is released when `job` returns. When no thread can be
  // started and none is idle, nothing runs, the count is released and the
  // failure ("start worker: ...") is returned.
  base::Error Submit(std::function<void()> job) FL_EXCLUDES(mu_);

  // The number of requests counted in.
  int Running() FL_EXCLUDES(mu_);

  // Waits until fewer than `n` requests run; 1 waits until none does. A
  // thread whose request has ended is idle by then.
  void WaitBelow(int n) FL_EXCLUDES(mu_);

  // Idle threads end, and threads end once their job is done. Jobs must no
  // longer be submitted.
  void Close() FL_EXCLUDES(mu_);

 private:
  // Body of a worker thread: `job`, then whatever is handed over while it
  // waits.
  static void runThread(std::shared_ptr<Workers> self, std::function<void()> job);
  // Releases the count of a finished job and waits, idle, for the next
  // one; none when the thread should end.
  std::function<void()> finishAndWait() FL_EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar changed_;                                      // signalled when a request ends
  base::CondVar work_;                                         // signalled when a job is queued and on Close
  int running_ FL_GUARDED_BY(mu_) = 0;                         // requests counted in
  int idle_ FL_GUARDED_BY(mu_) = 0;                            // threads waiting for a job
  std::deque<std::function<void()>> jobs_ FL_GUARDED_BY(mu_);  // handed to idle threads
  bool closed_ FL_GUARDED_BY(mu_) = false;
};

}  // namespace ferrylink::serve
