// Waiting for a child process with a bound. Header-only.
//
// waitpid has no time-out; a pidfd becomes readable when the process ends,
// so the wait is a poll on it, and the child is reaped only once it has
// ended. Call from the thread that owns the child (nothing else may reap it
// meanwhile).
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace ferrylink::testing {

// Waits at most `bound` for child `pid` to end, then reaps it and returns its
// wait status (as waitpid gives it). Returns nothing, and leaves the child
// running and unreaped, when it was still running after the bound; -1 when
// `pid` is no child of this process to wait for. Where
// pidfds are missing (kernels before 5.3) the wait has no bound.
inline std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const auto until = std::chrono::steady_clock::now() + bound;
    pollfd pfd{pidfd, POLLIN, 0};
    int r;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      r = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    if (r == 0) return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;  // not our child (any more): nothing to wait for
  }
  return status;
}

}  // namespace ferrylink::testing
