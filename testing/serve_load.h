// `ferrylink serve` under load, shared by the end-to-end test (small counts)
// and the benchmark (large ones): a real wa-sim on free ports, a login that
// pairs and syncs a small account, then one serve process that answers
// pipelined read requests of every kind while the phone delivers live
// messages and archives, mutes and edits.
//
// The run checks what the host relies on and lists every breach as a line of
// `problems`: each stdout line is one envelope; each request has exactly one
// reply, carrying its id and of the expected type; each delivered message and
// each edit brings its "message" event exactly once; the helper ends with
// status 0 after "shutdown", whose reply is the last one; standard error
// never shows a run of six or more digits.
//
// Thread safety: RunServeLoad keeps no state between calls; the programs it
// starts get WHATSAPP_SERVER in their own environment only.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ferrylink::testing {

struct ServeLoadOptions {
  std::string ferrylinkBinary;
  std::string simBinary;
  std::string workDir;   // an existing empty directory: scenario and data dir
  int requests = 1000;   // read requests, spread over five kinds
  int messages = 1000;   // live messages the phone delivers
  int actionEvery = 10;  // after every Nth message: an archive, mute or edit
  std::string logLevel = "info";
};

struct ServeLoadReport {
  int requestsSent = 0;
  int repliesRead = 0;  // replies to the read requests (not to shutdown)
  int messagesDelivered = 0;
  int editsMade = 0;
  int archivesAndMutes = 0;
  int messageEventsRead = 0;  // "message" events, edits included
  int linesRead = 0;
  int stderrLines = 0;
  double seconds = 0;    // first request written to last reply read
  long peakRssKiB = -1;  // VmHWM of serve just before shutdown
  int exitStatus = -1;
  std::vector<std::string> problems;
};

// Fails only when the run cannot be set up (wa-sim does not start, the login
// does not finish); faults of the helper under load land in `problems`.
base::Result<ServeLoadReport> RunServeLoad(const ServeLoadOptions& opts);

}  // namespace ferrylink::testing
