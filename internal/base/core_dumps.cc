/*
 * Applies two process-wide settings in order and returns at the first failure, so an error from
 * the second leaves the zero core limit in force.
 */
#include "internal/base/core_dumps.h"

#include <sys/resource.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "internal/base/io.h"

namespace ferrylink::base {

Error DisableCoreDumps() {
  struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return ErrnoError("disable core dumps", errno);
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return ErrnoError("disable core dumps", errno);
#endif
  return Error();
}

}  // namespace ferrylink::base
