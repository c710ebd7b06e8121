// ferrylink: one command per run; see run.h for the exit statuses.
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>
#ifdef __GLIBC__  // (defined by the headers above)
#include <malloc.h>
#endif

#include "cmd/ferrylink/run.h"
#include "cmd/ferrylink/signals.h"
#include "internal/base/core_dumps.h"
#include "internal/base/io.h"

int main(int argc, char** argv) {
  // First, before any key is read: a crash must not write the session's
  // keys into a core file.
  if (ferrylink::base::Error err = ferrylink::base::DisableCoreDumps()) {
    std::fprintf(stderr, "ferrylink: %s\n", err.message().c_str());
    return 1;
  }
  // Before any thread exists. A host that closes its end of standard
  // output must give failed writes (logged), not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // Two malloc arenas rather than one per thread: a history chunk is parsed
  // on the connection's thread and freed on the event thread, and with an
  // arena each the freed memory sat in arenas that no longer allocated
  // (peak 64 MiB ingesting a million messages, 60 MiB now, as fast).
  mallopt(M_ARENA_MAX, 2);
#endif
  // Before SQLite's first use. SQLite's memory statistics, which nothing
  // here reads, take one process-wide mutex on every allocation: serve's
  // request workers queued on it (10,000 pipelined get_messages ran at 717
  // requests/s with them, 2,218 without).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  ferrylink::cmd::SignalWatcher signals;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The standard streams are never destroyed: serve's stdin reader is not
  // waited for and may still be in a read while the process exits.
  static auto& in = *new ferrylink::base::FdReader(0);
  static auto& out = *new ferrylink::base::FdWriter(1);
  static auto& err = *new ferrylink::base::FdWriter(2);
  return ferrylink::cmd::run(signals.ctx(), args, in, out, err);
}
