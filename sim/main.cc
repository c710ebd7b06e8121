// wa-sim: the simulated WhatsApp service (server and the user's phone) on
// loopback. See `wa-sim --help` and docs/wa-sim.md.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/core_dumps.h"
#include "internal/base/flags.h"
#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/logging/logging.h"
#include "sim/control.h"
#include "sim/generate.h"
#include "sim/service.h"
#include "sim/state_file.h"

namespace ferrylink::sim {
namespace {

// Ends with the heading of the command list, which Usage() fills in from the control server's own
// table. The defaults named here are repeated by hand in ParseFlags, and the generated account's
// in LoadAccount, so a change must be made in both places.
constexpr std::string_view kUsage = R"USAGE(usage: wa-sim [flags]

wa-sim plays the WhatsApp service and the user's phone on loopback, for
ferrylink's client library: QR pairing, history, live messages, chat
actions, sending, logout, bans. It prints the two addresses it took on
standard output, one line each:

  listening 127.0.0.1:47800
  control 127.0.0.1:47801

Flags:
  --listen ADDR        client address, loopback only (default 127.0.0.1:47800; port 0 picks one)
  --control ADDR       control address, loopback only (default 127.0.0.1:47801; port 0 picks one)
  --scenario FILE      the account from a JSON scenario file (docs/wa-sim.md)
  --generate PARAMS    a generated account: chats=N,messages=M,seed=S
                       (without --scenario and --generate: chats=8,messages=80,seed=1)
  --state FILE         load the state from FILE when it exists (then --scenario and
                       --generate are ignored); save it there on every link and unlink,
                       on "save", on exit and when the service key is made
  --qr-first DUR       validity of the first QR reference (default 60s)
  --qr-next DUR        validity of each later reference (default 20s)
  --qr-count N         references shown before pairing times out (default 6)
  --auto-scan DUR      scan the code by itself DUR after the first one shows
  --chunk-bytes N      size a history chunk stays near (default 524288)
  --log-level LEVEL    debug, info, warn or error (default info); logs go to stderr
  --help               this text

Point the client at it with WHATSAPP_SERVER=127.0.0.1:47800.

Control: connect to the control address (for example `nc 127.0.0.1 47801`)
and type one JSON object per line; each gets one reply line:

  {"cmd":"scan"}
  {"ok":true,"result":{"device":"15550100000:1@s.whatsapp.net"}}
  {"cmd":"deliver","chat":"15550100001@s.whatsapp.net","text":"hello"}
  {"ok":true,"result":{"id":"3A...","chat":"15550100001@s.whatsapp.net",...}}
  {"cmd":"nope"}
  {"ok":false,"error":"\"cmd\": unknown command \"nope\" (try help)"}

An optional "req" member (any JSON value) is echoed in the reply; "id" is a
message id. Ids are "<number>@s.whatsapp.net", "<id>@g.us" for groups and
"<id>@lid" for hidden users. Times are RFC 3339 texts or Unix milliseconds.
Message content is "text" or "message" (the protobuf JSON of waproto.Message,
e.g. {"image_message":{"caption":"look"}}).

Commands ([...] optional):
)USAGE";

// --auto-scan left out.
constexpr base::Duration kNoAutoScan = base::Duration::min();

// Flag values as parsed, before Run checks them. The two counts stay 64-bit so that a value beyond
// int can be refused instead of being cut short.
struct Flags {
  std::string listen, control, scenario, generate, state, log_level;
  base::Duration qr_first{}, qr_next{}, auto_scan{};
  std::int64_t qr_count = 0, chunk_bytes = 0;
};

std::string Usage() {
  std::string out(kUsage);
  for (const auto& c : ControlCommands()) {
    out += fmt::format("  {} {}\n      {}\n", c.name, c.args, c.help);
  }
  out += "\nExamples of every command: docs/wa-sim.md.\n";
  return out;
}

// Returns base::ErrHelp() for -h, -help and --help. The flag set's own
// messages and help go to a buffer that is dropped: wa-sim prints its usage
// above and one-line errors.
base::Error ParseFlags(int argc, char** argv, Flags& f) {
  base::BufferWriter dropped;
  base::FlagSet fs("wa-sim", dropped);
  fs.StringVar(&f.listen, "listen", "127.0.0.1:47800", "");
  fs.StringVar(&f.control, "control", "127.0.0.1:47801", "");
  fs.StringVar(&f.scenario, "scenario", "", "");
  fs.StringVar(&f.generate, "generate", "", "");
  fs.StringVar(&f.state, "state", "", "");
  fs.DurationVar(&f.qr_first, "qr-first", std::chrono::seconds(60), "");
  fs.DurationVar(&f.qr_next, "qr-next", std::chrono::seconds(20), "");
  fs.IntVar(&f.qr_count, "qr-count", 6, "");
  // The default is a marker no user is expected to type, so an explicit 0s remains distinct from
  // the flag being left out.
  fs.DurationVar(&f.auto_scan, "auto-scan", kNoAutoScan, "");
  fs.IntVar(&f.chunk_bytes, "chunk-bytes", 524288, "");
  fs.StringVar(&f.log_level, "log-level", "info", "");
  if (auto err = fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return err;
  // Every input is a named flag, so a stray word is an error rather than silently ignored.
  if (!fs.Args().empty())
    return base::Error::New(fmt::format("unexpected argument {}", base::Quote(fs.Args().front())));
  return base::Error();
}

// The upper bound is that of int because the QR count is cast to int later: 3000000000 is refused
// here rather than changed by the cast.
bool PositiveInt(std::int64_t v) { return v >= 1 && v <= std::numeric_limits<int>::max(); }

// Chooses the starting state in a fixed order: an existing state file, then the scenario, then a
// generated account. A later source is not tried when an earlier one fails to load, so a damaged
// state file ends the start instead of being replaced by a fresh account.
base::Result<State> LoadAccount(const Flags& f, const logging::Logger& log) {
  if (!f.state.empty()) {
    struct stat st;
    // Only tests whether the file is there. On a first run it is not, so the account comes from
    // the other flags and the file is written by a later save.
    if (::stat(f.state.c_str(), &st) == 0) {
      log.Info("resuming from state file", {{"path", f.state}});
      return LoadState(f.state);
    }
  }
  if (!f.scenario.empty()) return LoadState(f.scenario);
  auto params = ParseGeneratorParams(f.generate.empty() ? "chats=8,messages=80,seed=1" : f.generate);
  if (!params) return base::Fail(params.error());
  State s;
  // The start time anchors the generated messages, so the same seed gives the same account only
  // for the same `now`.
  s.account = Generate(*params, base::Now());
  return s;
}

// Returns the exit status: 0 after help or a normal stop, 2 for a flag error, which also points to
// the help, and 1 when the state cannot be loaded or a server cannot start. The flag checks come
// before the state is read or a port is opened.
int Run(int argc, char** argv) {
  base::FdWriter err_out(2);
  auto fail = [&](const base::Error& err, int status) {
    (void)err_out.Write(fmt::format("wa-sim: {}\n", err.message()));
    if (status == 2) (void)err_out.Write("run wa-sim --help for usage\n");
    return status;
  };
  auto usage = [&](std::string_view text) { return fail(base::Error::New(std::string(text)), 2); };
  Flags flags;
  if (auto err = ParseFlags(argc, argv, flags)) {
    // Help arrives as an error value too; it alone goes to standard output with status 0.
    if (!base::Is(err, base::ErrHelp())) return fail(err, 2);
    std::string u = Usage();
    std::fwrite(u.data(), 1, u.size(), stdout);
    return 0;
  }
  Service::Options opt;
  auto listen = whatsapp::net::ParseLoopbackAddress(flags.listen);
  if (!listen) return fail(base::Error::Wrap("--listen", listen.error()), 2);
  auto control = whatsapp::net::ParseLoopbackAddress(flags.control);
  if (!control) return fail(base::Error::Wrap("--control", control.error()), 2);
  if (flags.qr_first <= base::Duration(0)) return usage("--qr-first: want a positive duration such as 60s");
  if (flags.qr_next <= base::Duration(0)) return usage("--qr-next: want a positive duration such as 20s");
  if (!PositiveInt(flags.qr_count)) return usage("--qr-count: want a positive integer");
  if (!PositiveInt(flags.chunk_bytes)) return usage("--chunk-bytes: want a positive integer");
  // The marker for a missing flag is itself negative, so it has to be ruled out before the sign is
  // tested.
  if (flags.auto_scan != kNoAutoScan && flags.auto_scan < base::Duration(0)) {
    return usage("--auto-scan: want a duration such as 2s");
  }
  opt.qr_first = flags.qr_first;
  opt.qr_next = flags.qr_next;
  opt.qr_count = static_cast<int>(flags.qr_count);
  opt.history.chunk_bytes = static_cast<std::size_t>(flags.chunk_bytes);
  // When the flag is missing, the option keeps the value the service gives it by default.
  if (flags.auto_scan != kNoAutoScan) opt.auto_scan = flags.auto_scan;
  opt.state_path = flags.state;

  // Logs share standard error with the error messages, which leaves standard output to the two
  // address lines.
  logging::Logger log = logging::NewTo(err_out, logging::ParseLevel(flags.log_level)).With({{"module", "wa-sim"}});
  auto state = LoadAccount(flags, log);
  if (!state) return fail(state.error(), 1);

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before the servers start. A thread without the mask could receive SIGINT or
  // SIGTERM with its default action, which ends the process before the final save.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // The service makes its static key on the first start; kept in the state
  // file at once, so that the devices that pin it can connect after a
  // restart however the simulator ends.
  const bool new_key = state->service_key.empty();
  // The state is moved away here, which is why the key was tested beforehand.
  Service service(std::move(*state), opt, log);
  if (auto err = service.Start(*listen)) return fail(err, 1);
  if (new_key) service.SaveIfConfigured();
  // Declared after the service it refers to, so it is destroyed first.
  ControlServer ctl(service, log);
  if (auto err = ctl.Start(*control)) return fail(err, 1);
  // Printed only once both servers have started, with the addresses they really took, so a script
  // that asked for port 0 can read the ports here and connect at once.
  std::printf("listening %s\ncontrol %s\n", service.address().String().c_str(), ctl.address().String().c_str());
  // Standard output is buffered in full when it is a pipe; without the flush the reader would see
  // the lines only at exit.
  std::fflush(stdout);

  int sig = 0;
  // The main thread sleeps here for the whole run; the rest happens in threads the servers own.
  sigwait(&set, &sig);
  log.Info("stopping", {{"signal", sig}});
  // The service first: it wakes control requests blocked in "wait".
  service.Stop();
  ctl.Stop();
  // Saved after both have stopped, so changes made by the last requests are included.
  service.SaveIfConfigured();
  return 0;
}

}  // namespace
}  // namespace ferrylink::sim

int main(int argc, char** argv) {
  // The state it keeps holds the linked devices' secrets: a crash must not
  // write them into a core file.
  if (ferrylink::base::Error err = ferrylink::base::DisableCoreDumps()) {
    // A failure here ends the program before any state is loaded.
    std::fprintf(stderr, "wa-sim: %s\n", err.message().c_str());
    return 1;
  }
  return ferrylink::sim::Run(argc, argv);
}
