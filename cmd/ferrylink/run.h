// Dispatch of one run: picks the command named by the first argument from
// the table of seven, hands it a fresh env with the three streams, and maps
// its result to the exit status:
//   0  success, or help printed (the usage text, or a command's flag help)
//   1  the command failed: "ferrylink <command>: <error>" on stderr
//   2  usage error: no command, an unknown command, a bad flag or value, or
//      stray arguments (the message is printed where it arises)
// Called once, on the main thread; `ctx` is cancelled by the first SIGINT
// or SIGTERM.
#pragma once

#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/io.h"

namespace ferrylink::cmd {

int run(const base::Context& ctx, std::span<const std::string> args, base::Reader& in, base::Writer& out,
        base::Writer& errOut);

}  // namespace ferrylink::cmd
