// ferrylink: one command per run; see run.h for the exit statuses.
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
  return ferrylink::cmd::run(signals.ctx(), args, in, out, err);
}
