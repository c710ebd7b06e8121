// Driving a real wa-sim process from a program (the integration tests, the
// benchmark): start it on free ports, read the addresses it printed, talk to
// its control interface, stop it.
//
// Thread safety: SimProcess::Call may be used from several threads (calls
// are serialised on one control connection, so a blocking "wait" holds the
// others up; give such a wait its own ControlClient). A ControlClient is for
// one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "whatsapp/net/socket.h"

namespace ferrylink::testing {

class ControlClient {
 public:
  static base::Result<std::unique_ptr<ControlClient>> Dial(const whatsapp::net::Address& addr);

  // Sends one request and reads its reply. Returns the reply's "result", or
  // an error whose text is the reply's "error" (or what went wrong on the
  // connection). Replies are awaited for at most ten minutes, a safety net.
  base::Result<nlohmann::ordered_json> Call(const nlohmann::ordered_json& request);

 private:
  explicit ControlClient(std::unique_ptr<whatsapp::net::Conn> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<whatsapp::net::Conn> conn_;
  std::string buf_;
};

class SimProcess {
 public:
  // Starts `binary` with `args`, adding "--listen 127.0.0.1:0" and
  // "--control 127.0.0.1:0" unless `args` name them, and waits (at most 60
  // seconds) for the two address lines. Its standard error is inherited.
  // The process gets SIGTERM if the caller dies.
  static base::Result<std::unique_ptr<SimProcess>> Start(const std::string& binary, std::vector<std::string> args);
  // Stops the process if it still runs.
  ~SimProcess();

  const whatsapp::net::Address& wire() const { return wire_; }
  const whatsapp::net::Address& control() const { return control_; }
  pid_t pid() const { return pid_; }

  base::Result<nlohmann::ordered_json> Call(const nlohmann::ordered_json& request);

  // SIGTERM, then waits for the exit (SIGKILL after 30 seconds). Returns
  // the exit status, or 128 + the signal that ended it. Idempotent.
  int Stop();

 private:
  SimProcess() = default;

  pid_t pid_ = -1;
  int status_ = -1;
  whatsapp::net::Address wire_;
  whatsapp::net::Address control_;
  base::Mutex mu_;
  std::unique_ptr<ControlClient> client_ FL_GUARDED_BY(mu_);
};

// Peak resident memory (VmHWM) of a process in KiB, or -1 when unreadable.
long PeakRssKiB(pid_t pid);

}  // namespace ferrylink::testing
