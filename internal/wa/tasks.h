// Threads the adapter runs for work of its own (the pairing task, the
// logged-out task and the connection reports), started one by one and
// waited for together on Close.
//
// A task may be stuck in a call to the Updates receiver (a host that stopped
// reading its output blocks every event), so the wait is bounded: a task
// still running after the bound is detached and left to finish by itself.
// Whatever such a task touches afterwards must therefore be owned by the
// task (captured by value or shared), never borrowed from its starter.
//
// Thread safety: Start and Wait may be called from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace ferrylink::wa {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Joins the tasks that have ended and detaches the others, without
  // waiting: the owner waits with Wait first.
  ~Tasks();

  // Runs `fn` on a new thread. Tasks that have ended are joined here, so
  // finished threads do not pile up.
  void Start(std::function<void()> fn);

  // Runs `fn` as a task and waits until it has ended or `bound` has
  // passed; true when it ended in time. A task still running is left to
  // Wait like any other.
  bool Run(std::function<void()> fn, base::Duration bound);

  // Waits until every task started so far has ended or `bound` has passed.
  // Joins the tasks that ended and detaches the others; returns how many
  // were detached (0 when all ended in time).
  int Wait(base::Duration bound);

 private:
  // Shared with the task threads, so that a detached task can still count
  // itself out after the owner is gone.
  struct State {
    base::Mutex mu;
    base::CondVar done;
    std::map<std::uint64_t, bool> ended FL_GUARDED_BY(mu);  // task id -> has ended
  };

  // Joins the threads of tasks that have ended; detaches the others when
  // `detach` holds. Returns the number detached.
  int collect(bool detach);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  base::Mutex mu_;  // guards the members below; never held while waiting
  std::uint64_t next_ FL_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> threads_ FL_GUARDED_BY(mu_);
};

}  // namespace ferrylink::wa
