// ferrylink: one command per run; see run.h for the exit statuses.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/ferrylink/run.h"
#include "cmd/ferrylink/signals.h"
#include "internal/base/io.h"

int main(int argc, char** argv) {
  // First, before any thread exists.
  ferrylink::cmd::SignalWatcher signals;
  std::vector<std::string> args(argv + 1, argv + argc);
  ferrylink::base::FdReader in(0);
  ferrylink::base::FdWriter out(1);
  ferrylink::base::FdWriter err(2);
  // Exit at once with run's status: nothing above is torn down, so a thread
  // still blocked on one of the streams (the protocol's stdin reader) never
  // sees them destroyed.
  std::exit(ferrylink::cmd::run(signals.ctx(), args, in, out, err));
}
