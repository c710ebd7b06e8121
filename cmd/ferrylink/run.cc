/*
 * Turns a command line into one handler call and an exit status. A missing command, a request for
 * help and an unknown name are answered straight away with the usage text on errOut. For a known
 * command, the handler's error is sorted by a chain of tests: none or help, then usage, then
 * failure.
 */
#include "cmd/ferrylink/run.h"

#include <map>
#include <string_view>

#include "cmd/ferrylink/commands.h"
#include "cmd/ferrylink/env.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"

namespace ferrylink::cmd {

namespace {

constexpr std::string_view kUsage =
    "ferrylink \u2014 Tallowmere WhatsApp connector\n"
    "\n"
    "Usage:\n"
    "  ferrylink <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  serve        speak the helper protocol on stdin/stdout (used by the app)\n"
    "  login        link this helper to WhatsApp by scanning a QR code\n"
    "  sync         connect and fetch new messages, then exit when idle\n"
    "  chats        list chats from the local store\n"
    "  unanswered   list chats waiting for your reply\n"
    "  search       find messages in the local store by their words\n"
    "  status       show session and store state\n"
    "  logout       unlink this device and delete local data\n"
    "\n"
    "Common flags (every command):\n"
    "  --data-dir DIR     data directory (default: <user config dir>/Brindlecove/whatsapp)\n"
    "  --log-level LEVEL  debug, info, warn, error (default: info)\n"
    "\n"
    "Run \"ferrylink <command> -h\" for command flags.\n";

}  // namespace

int run(const base::Context& ctx, std::span<const std::string> args, base::Reader& in, base::Writer& out,
        base::Writer& errOut) {
  // Must come first, since args[0] below needs at least one argument.
  if (args.empty()) {
    (void)errOut.Write(kUsage);
    return 2;
  }
  const std::string& name = args[0];
  // Only the first argument is looked at; "-help" is left to the table,
  // which does not know it.
  if (name == "-h" || name == "--help" || name == "help") {
    (void)errOut.Write(kUsage);
    return 0;
  }
  // clang-format off
  const std::map<std::string_view, Handler> commands = {
      {"serve", cmdServe},
      {"login", cmdLogin},
      {"sync", cmdSync},
      {"chats", cmdChats},
      {"unanswered", cmdUnanswered},
      {"status", cmdStatus},
      {"logout", cmdLogout},
      {"search", cmdSearch},
  };
  // clang-format on
  auto it = commands.find(name);
  if (it == commands.end()) {
    (void)errOut.Write("unknown command " + base::Quote(name) + "\n\n" + std::string(kUsage));
    return 2;
  }
  // Built only once the command is known, and kept until run returns, so it outlives the handler's
  // call.
  env e(in, out, errOut);
  // subspan(1) drops the command's own name; for a bare "ferrylink chats" the handler gets an
  // empty list.
  base::Error err = it->second(ctx, e, args.subspan(1));
  if (!err || base::Is(err, base::ErrHelp())) return 0;
  // Tested before the general failure below, which would add a second message to one already
  // printed where the error arose.
  if (base::Is(err, errUsage())) return 2;
  (void)errOut.Write("ferrylink " + name + ": " + err.message() + "\n");
  return 1;
}

}  // namespace ferrylink::cmd
