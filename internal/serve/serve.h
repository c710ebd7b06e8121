// The serve loop: the helper's main loop in `ferrylink serve`. It reads
// request envelopes from the host's input stream on a thread of its own,
// answers protocol errors at once, runs every accepted request on a worker
// thread of its own under a deadline, and writes one reply per request
// through the shared protocol::Writer, in the order the requests finish.
// Events reach the same Writer through the service's sink, outside the loop.
//
// Threads: the caller's thread runs the loop; one reader thread parses
// input lines and hands them over one at a time (it is never more than one
// line ahead of the loop); a worker thread of its own for every running
// request, at most Options::maxRunning at once (a thread that has answered
// waits a while for the next request instead of ending). The reader and the
// loop meet only in the hand-over, the loop and the workers only in the
// count of running requests.
// Replies go through the Writer, whose lock keeps every envelope on its own
// line.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/core/service.h"
#include "internal/logging/logging.h"
#include "internal/protocol/writer.h"

namespace ferrylink::serve {

struct Options {
  // How long each request may run: its token ends this long after the
  // worker starts. The serve command keeps the default; tests shorten it.
  base::Duration requestTimeout = std::chrono::seconds(60);
  // How many requests may run at once. With this many running the loop
  // takes no further line until one of them ends, so a host that pipelines
  // thousands of requests is held back by its own pipe instead of the
  // helper starting thousands of threads (each with a database connection)
  // and running them all past their deadlines.
  int maxRunning = 32;
};

// Serves requests from `in` until one of these, and returns:
//   - a "shutdown" request: after every running request has written its
//     reply, the "ok" to "shutdown" is written last; returns the empty error;
//   - the end of input: logs "stdin closed, shutting down" at once, waits
//     for the running requests' replies; returns the empty error;
//   - a read failure (a line over 1,048,576 bytes among them): waits for
//     the running requests' replies; returns that failure;
//   - `ctx` ends: the running requests see it through their tokens and still
//     write their replies; returns ctx's error (base::Canceled() for a
//     cancelled token).
// On every way out Run first waits until no worker runs, then cancels the
// loop token that every request token derives from. Lines after the one
// that ended the loop are never run.
//
// Log records: "rejected command" (warn, "code") for a line the reader
// refuses, answered with an "error" reply carrying the line's id (none when
// it could not be read); "command failed" (warn, "type", "code") for a
// request that fails; "write response" (error, "err") when a reply cannot
// be written (it is then dropped); "shutdown requested" and "stdin closed,
// shutting down" (info).
//
// Ownership: the reader thread shares ownership of `in` and is never
// waited for: it may still be blocked in in->Read when Run returns, and it
// ends at its next hand-over (or with the process). It touches nothing but
// `in` and state it owns, so `in` must not refer to anything that is
// destroyed before the process ends while a read can still be running
// (the serve command's standard input lives until the process exits).
// `svc`, `out` and `log` are used by the loop and the workers only, and all
// of those are done when Run returns.
base::Error Run(const base::Context& ctx, core::Service& svc, std::shared_ptr<base::Reader> in, protocol::Writer& out,
                const logging::Logger& log, Options opts = {});

}  // namespace ferrylink::serve
