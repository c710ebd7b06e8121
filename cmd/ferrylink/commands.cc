#include "cmd/ferrylink/commands.h"

#include <chrono>
#include <cstdint>

namespace ferrylink::cmd {

namespace {

using namespace std::chrono_literals;

// The work of every command is still to come: each opens and closes its
// environment, so that --data-dir already takes effect, and then says so.
base::Error notBuiltYet(const base::Context& ctx, env& e) {
  if (base::Error err = e.open(ctx)) return err;
  CloseOnExit closing(e);
  return base::Error::New("not built yet");
}

}  // namespace

base::Error cmdServe(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("serve");
  bool allowWrite;
  fs.BoolVar(&allowWrite, "allow-write", false, "allow send_text and archive_chat (default: read-only)");
  if (base::Error err = parse(fs, args)) return err;
  return notBuiltYet(ctx, e);
}

base::Error cmdLogin(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("login");
  bool fullHistory;
  base::Duration idle, max;
  fs.BoolVar(&fullHistory, "full-history", false, "ask the phone for the full message history (slower, more data)");
  fs.DurationVar(&idle, "idle", 30s, "exit after no sync activity for this long");
  fs.DurationVar(&max, "max", 15min, "maximum time to stay connected for the initial sync");
  if (base::Error err = parse(fs, args)) return err;
  return notBuiltYet(ctx, e);
}

base::Error cmdSync(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("sync");
  base::Duration idle, max;
  fs.DurationVar(&idle, "idle", 15s, "exit after no activity for this long");
  fs.DurationVar(&max, "max", 5min, "maximum time to stay connected");
  if (base::Error err = parse(fs, args)) return err;
  return notBuiltYet(ctx, e);
}

base::Error cmdChats(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("chats");
  bool archived, json;
  std::int64_t limit;
  fs.BoolVar(&archived, "archived", false, "include archived chats");
  fs.IntVar(&limit, "limit", 50, "maximum number of chats (0 = all)");
  fs.BoolVar(&json, "json", false, "print JSON (same shape as the protocol)");
  if (base::Error err = parse(fs, args)) return err;
  return notBuiltYet(ctx, e);
}

base::Error cmdUnanswered(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("unanswered");
  double days, maxDays;
  bool groups, muted, json;
  fs.FloatVar(&days, "days", 2, "only chats whose last message is older than this many days");
  fs.FloatVar(&maxDays, "max-days", 30, "skip chats whose last message is older than this many days (0 = no limit)");
  fs.BoolVar(&groups, "groups", false, "include group chats");
  fs.BoolVar(&muted, "muted", false, "include muted chats");
  fs.BoolVar(&json, "json", false, "print JSON (same shape as the protocol)");
  if (base::Error err = parse(fs, args)) return err;
  if (days < 0) {
    (void)e.errOut.Write("--days must be >= 0\n");
    return errUsage();
  }
  if (maxDays < 0 || (maxDays > 0 && maxDays < days)) {
    (void)e.errOut.Write("--max-days must be 0 or >= --days\n");
    return errUsage();
  }
  return notBuiltYet(ctx, e);
}

base::Error cmdStatus(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("status");
  if (base::Error err = parse(fs, args)) return err;
  return notBuiltYet(ctx, e);
}

base::Error cmdLogout(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("logout");
  if (base::Error err = parse(fs, args)) return err;
  return notBuiltYet(ctx, e);
}

}  // namespace ferrylink::cmd
