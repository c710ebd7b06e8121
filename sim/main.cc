// wa-sim: the simulated WhatsApp service (server and the user's phone) on
// loopback. See `wa-sim --help` and docs/wa-sim.md.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "internal/logging/logging.h"
#include "sim/control.h"
#include "sim/generate.h"
#include "sim/service.h"
#include "sim/state_file.h"

namespace ferrylink::sim {
namespace {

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
                       on "save" and on exit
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

struct Flags {
  std::string listen = "127.0.0.1:47800";
  std::string control = "127.0.0.1:47801";
  std::string scenario;
  std::string generate;
  std::string state;
  std::string qr_first = "60s", qr_next = "20s", qr_count = "6", auto_scan, chunk_bytes = "524288";
  std::string log_level = "info";
};

std::string Usage() {
  std::string out(kUsage);
  for (const auto& c : ControlCommands()) {
    out += fmt::format("  {} {}\n      {}\n", c.name, c.args, c.help);
  }
  out += "\nExamples of every command: docs/wa-sim.md.\n";
  return out;
}

base::Error ParseFlags(int argc, char** argv, Flags& f, bool& help) {
  std::map<std::string_view, std::string*> table = {
      {"listen", &f.listen},           {"control", &f.control},     {"scenario", &f.scenario},
      {"generate", &f.generate},       {"state", &f.state},         {"qr-first", &f.qr_first},
      {"qr-next", &f.qr_next},         {"qr-count", &f.qr_count},   {"auto-scan", &f.auto_scan},
      {"chunk-bytes", &f.chunk_bytes}, {"log-level", &f.log_level},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-help") {
      help = true;
      return base::Error();
    }
    if (!arg.starts_with("-")) return base::Error::New(fmt::format("unexpected argument \"{}\"", arg));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    auto it = table.find(name);
    if (it == table.end()) return base::Error::New(fmt::format("unknown flag --{}", name));
    if (arg.find('=') != std::string_view::npos) {
      *it->second = std::string(arg.substr(arg.find('=') + 1));
    } else if (i + 1 < argc) {
      *it->second = argv[++i];
    } else {
      return base::Error::New(fmt::format("flag --{} needs a value", name));
    }
  }
  return base::Error();
}

base::Result<int> PositiveInt(std::string_view flag, std::string_view text) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1) {
    return base::Fail(base::Error::New(fmt::format("--{} \"{}\": want a positive integer", flag, text)));
  }
  return v;
}

base::Result<base::Duration> PositiveDuration(std::string_view flag, std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d || *d <= base::Duration(0)) {
    return base::Fail(base::Error::New(fmt::format("--{} \"{}\": want a positive duration such as 20s", flag, text)));
  }
  return *d;
}

base::Result<State> LoadAccount(const Flags& f, const logging::Logger& log) {
  if (!f.state.empty()) {
    struct stat st;
    if (::stat(f.state.c_str(), &st) == 0) {
      log.Info("resuming from state file", {{"path", f.state}});
      return LoadState(f.state);
    }
  }
  if (!f.scenario.empty()) return LoadState(f.scenario);
  auto params = ParseGeneratorParams(f.generate.empty() ? "chats=8,messages=80,seed=1" : f.generate);
  if (!params) return base::Fail(params.error());
  State s;
  s.account = Generate(*params, base::Now());
  return s;
}

int Run(int argc, char** argv) {
  base::FdWriter err_out(2);
  auto fail = [&](const base::Error& err, int status) {
    (void)err_out.Write(fmt::format("wa-sim: {}\n", err.message()));
    if (status == 2) (void)err_out.Write("run wa-sim --help for usage\n");
    return status;
  };
  Flags flags;
  bool help = false;
  if (auto err = ParseFlags(argc, argv, flags, help)) return fail(err, 2);
  if (help) {
    std::string u = Usage();
    std::fwrite(u.data(), 1, u.size(), stdout);
    return 0;
  }
  Service::Options opt;
  auto listen = whatsapp::net::ParseLoopbackAddress(flags.listen);
  if (!listen) return fail(base::Error::Wrap("--listen", listen.error()), 2);
  auto control = whatsapp::net::ParseLoopbackAddress(flags.control);
  if (!control) return fail(base::Error::Wrap("--control", control.error()), 2);
  auto first = PositiveDuration("qr-first", flags.qr_first);
  auto next = PositiveDuration("qr-next", flags.qr_next);
  auto count = PositiveInt("qr-count", flags.qr_count);
  auto chunk = PositiveInt("chunk-bytes", flags.chunk_bytes);
  if (!first) return fail(first.error(), 2);
  if (!next) return fail(next.error(), 2);
  if (!count) return fail(count.error(), 2);
  if (!chunk) return fail(chunk.error(), 2);
  opt.qr_first = *first;
  opt.qr_next = *next;
  opt.qr_count = *count;
  opt.history.chunk_bytes = static_cast<std::size_t>(*chunk);
  if (!flags.auto_scan.empty()) {
    auto d = base::ParseDuration(flags.auto_scan);
    if (!d || *d < base::Duration(0)) return fail(base::Error::New("--auto-scan: want a duration such as 2s"), 2);
    opt.auto_scan = *d;
  }
  opt.state_path = flags.state;

  logging::Logger log = logging::NewTo(err_out, logging::ParseLevel(flags.log_level)).With({{"module", "wa-sim"}});
  auto state = LoadAccount(flags, log);
  if (!state) return fail(state.error(), 1);

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Service service(std::move(*state), opt, log);
  if (auto err = service.Start(*listen)) return fail(err, 1);
  ControlServer ctl(service, log);
  if (auto err = ctl.Start(*control)) return fail(err, 1);
  service.SaveIfConfigured();
  std::printf("listening %s\ncontrol %s\n", service.address().String().c_str(), ctl.address().String().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  log.Info("stopping", {{"signal", sig}});
  // The service first: it wakes control requests blocked in "wait".
  service.Stop();
  ctl.Stop();
  service.SaveIfConfigured();
  return 0;
}

}  // namespace
}  // namespace ferrylink::sim

int main(int argc, char** argv) { return ferrylink::sim::Run(argc, argv); }
