/*
 * Starts a child process, learns from its standard output where it listens, and exchanges JSON
 * with it, one line per request and one per reply. Start forks and execs the binary, reads a pipe
 * until two lines have arrived, parses an address from each and dials the control one. Later calls
 * go through that single client under the mutex. Stop ends and reaps the child; the destructor and
 * Start's failure paths rely on it too.
 */
#include "testing/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "internal/base/io.h"
#include "sim/json_fields.h"

namespace ferrylink::testing {

base::Result<std::unique_ptr<ControlClient>> ControlClient::Dial(const whatsapp::net::Address& addr) {
  auto conn = whatsapp::net::Dial(addr);
  if (!conn) return base::Fail(conn.error());
  if (auto err = (*conn)->SetReadTimeout(std::chrono::minutes(10))) return base::Fail(err);
  return std::unique_ptr<ControlClient>(new ControlClient(std::move(*conn)));
}

base::Result<nlohmann::ordered_json> ControlClient::Call(const nlohmann::ordered_json& request) {
  if (auto err = conn_->WriteAll(sim::DumpJson(request) + "\n")) return base::Fail(base::Error::Wrap("control", err));
  std::size_t nl;
  // The buffer is searched before reading, since bytes after the previous reply's newline stay in
  // it for the next call.
  while ((nl = buf_.find('\n')) == std::string::npos) {
    char chunk[64 << 10];
    auto n = conn_->Read(chunk);
    if (!n) return base::Fail(base::Error::Wrap("control", n.error()));
    if (*n == 0) return base::Fail(base::Error::New("control: connection closed"));
    buf_.append(chunk, *n);
  }
  std::string line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  auto reply = sim::ParseJson(line, "control reply");
  if (!reply) return base::Fail(reply.error());
  // A missing "ok" counts as failure, and a success without "result" yields null.
  if (reply->value("ok", false)) return (*reply)["result"];
  return base::Fail(base::Error::New(reply->value("error", std::string("control: malformed reply"))));
}

base::Result<std::unique_ptr<SimProcess>> SimProcess::Start(const std::string& binary, std::vector<std::string> args) {
  // Matches both spellings, "--listen X" and "--listen=X", but not a longer flag such as
  // "--listener".
  auto names = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& a) { return a == flag || a.starts_with(std::string(flag) + "="); });
  };
  if (!names("--listen")) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  if (!names("--control")) args.insert(args.end(), {"--control", "127.0.0.1:0"});
  // These pointers reach into the strings of args, so they are taken after the inserts above,
  // which may move them, and before the fork, since the child must not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Both ends close on exec, but the copy dup2 makes as descriptor 1 does not, so the child keeps
  // just its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // checks and leaves.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // From here p owns the child: each early return below destroys p, which stops and reaps it.
  std::unique_ptr<SimProcess> p(new SimProcess());
  p->pid_ = pid;

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto lines = [&] { return std::count(out.begin(), out.end(), '\n'); };
  while (lines() < 2) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    int r = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    char chunk[512];
    // Zero here means either the deadline passed (r is 0) or the pipe reached its end; a failed
    // exec ends up here with status 127.
    ssize_t n = r > 0 ? ::read(fds[0], chunk, sizeof chunk) : 0;
    if (n <= 0) {
      ::close(fds[0]);
      int status = p->Stop();
      return base::Fail(
          base::Error::New(r == 0 ? "wa-sim did not print its addresses within 60s"
                                  : fmt::format("wa-sim exited (status {}) before printing its addresses", status)));
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto field = [&](std::string_view prefix) -> base::Result<whatsapp::net::Address> {
    auto at = out.find(prefix);
    if (at == std::string::npos) return base::Fail(base::Error::New("wa-sim printed: " + out));
    auto end = out.find('\n', at);
    return whatsapp::net::ParseLoopbackAddress(
        std::string_view(out).substr(at + prefix.size(), end - at - prefix.size()));
  };
  auto wire = field("listening ");
  auto control = field("control ");
  if (!wire) return base::Fail(wire.error());
  if (!control) return base::Fail(control.error());
  p->wire_ = *wire;
  p->control_ = *control;
  auto client = ControlClient::Dial(p->control_);
  if (!client) return base::Fail(client.error());
  base::MutexLock l(p->mu_);
  p->client_ = std::move(*client);
  return p;
}

SimProcess::~SimProcess() { Stop(); }

base::Result<nlohmann::ordered_json> SimProcess::Call(const nlohmann::ordered_json& request) {
  base::MutexLock l(mu_);
  return client_->Call(request);
}

int SimProcess::Stop() {
  // A negative pid means nothing is left to reap, so no signal can hit a process that reused the
  // number.
  if (pid_ < 0) return status_;
  ::kill(pid_, SIGTERM);
  // waitpid has no timeout; a pidfd becomes readable when the process exits.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&pfd, 1, 30'000)) < 0 && errno == EINTR) {
    }
    // The child is not reaped until waitpid below, so its pid still refers to it here.
    if (r == 0) ::kill(pid_, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, 0);
  // An exit with 3 gives 3, death by SIGKILL gives 128 + 9 = 137, and a failed waitpid gives -1.
  status_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return status_;
}

long PeakRssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The label is 6 characters long; strtol skips the blanks after it and stops before the unit.
    // Measure before Stop, which resets the pid and leaves no such entry to read.
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace ferrylink::testing
