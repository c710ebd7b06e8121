#include "cmd/ferrylink/commands.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>

#include "cmd/ferrylink/events.h"
#include "cmd/ferrylink/printers.h"
#include "cmd/ferrylink/search_index.h"
#include "cmd/ferrylink/watcher.h"
#include "internal/base/utf8.h"
#include "internal/protocol/error.h"
#include "internal/protocol/writer.h"
#include "internal/serve/serve.h"

namespace ferrylink::cmd {

namespace {

using namespace std::chrono_literals;

// How long the online commands wait for the connection.
constexpr base::Duration kLoginConnectLimit = 5min;
constexpr base::Duration kSyncConnectLimit = 60s;
constexpr base::Duration kLogoutConnectLimit = 20s;

// The sink holds the watcher: the service, and a task the adapter leaves
// behind, may call it after the command has returned.
core::Sink sinkOf(std::shared_ptr<watcher> w) {
  return [w = std::move(w)](std::string_view type, const protocol::Payload& payload) { w->sink(type, payload); };
}

}  // namespace

base::Error cmdServe(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("serve");
  bool allowWrite;
  fs.BoolVar(&allowWrite, "allow-write", false, "allow send_text and archive_chat (default: read-only)");
  base::Duration idle;
  fs.DurationVar(&idle, "idle", base::Duration::zero(),
                 "history_sync_done after no activity for this long (0: 30s after pairing, 15s otherwise)");
  if (base::Error err = parse(fs, args)) return err;

  // The sink shares the writer and a copy of the logger, so that events the
  // service emits while it closes, or later from a task the adapter left
  // behind, still reach the host. The copy is filled in once open has built
  // the logger; nothing can emit before open has returned.
  std::shared_ptr<protocol::Writer> out = protocol::NewWriter(e.out);
  auto sinkLog = std::make_shared<logging::Logger>();
  const bool readOnly = !allowWrite;
  if (base::Error err =
          e.open(ctx, DataDirLock::kExclusive, readOnly, false, eventSink(out, sinkLog), /*historyChats=*/true))
    return err;
  *sinkLog = e.log;
  CloseOnExit closing(e);
  // The same quiet spans as login's and sync's --idle.
  e.svc->EnableHostEvents(idle > base::Duration::zero() ? idle : std::chrono::seconds(30),
                          idle > base::Duration::zero() ? idle : std::chrono::seconds(15));
  // Before "serving": the host's first requests find the store free.
  e.svc->WatchStoredMuteEnds(ctx);
  // An older store's search index is built beside the requests; declared
  // after `closing`, it stops before the store closes.
  BackgroundIndexBuild indexing(ctx, *e.store, e.log);

  e.log.Info("serving", {{"protocol_version", protocol::kVersion}, {"read_only", readOnly}});
  if (base::Error err = e.svc->Start(ctx)) {
    // The host can still read the store or start a login.
    e.log.Error("connect", {{"err", err}});
    if (base::Error sent = out->Send("error", "", protocol::AsError(err))) e.log.Error("write event", {{"err", sent}});
  }
  // Standard input lives until the process ends (main keeps it), so the
  // reader thread may share it without owning it.
  std::shared_ptr<base::Reader> in(std::shared_ptr<void>(), &e.in);
  base::Error result = serve::Run(ctx, *e.svc, std::move(in), *out, e.log);
  if (base::Is(result, base::Canceled())) return base::Error();
  return result;
}

base::Error cmdLogin(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("login");
  bool fullHistory;
  base::Duration idle, max;
  fs.BoolVar(&fullHistory, "full-history", false, "ask the phone for the full message history (slower, more data)");
  fs.DurationVar(&idle, "idle", 30s, "exit after no sync activity for this long");
  fs.DurationVar(&max, "max", 15min, "maximum time to stay connected for the initial sync");
  if (base::Error err = parse(fs, args)) return err;

  std::shared_ptr<watcher> w = newWatcher(e.out, e.errOut);
  if (base::Error err =
          e.open(ctx, DataDirLock::kExclusive, /*readOnly=*/true, fullHistory, sinkOf(w), /*historyChats=*/false))
    return err;
  CloseOnExit closing(e);

  base::Result<bool> already = e.svc->Login(ctx);
  if (!already) return already.error();
  if (*already) {
    (void)e.errOut.Write(
        "Already logged in. Use \"ferrylink sync\" to fetch new messages or \"ferrylink logout\" first.\n");
    return {};
  }
  if (base::Error err = w->waitConnected(ctx, kLoginConnectLimit)) return err;
  (void)e.errOut.Write("Connected. Syncing history; press Ctrl-C to stop early.\n");
  if (base::Error err = w->waitIdle(ctx, idle, max)) return err;
  // An interrupt may have ended the wait: the summary still reads the store.
  return printStatus(base::Background(), e);
}

base::Error cmdSync(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("sync");
  base::Duration idle, max;
  fs.DurationVar(&idle, "idle", 15s, "exit after no activity for this long");
  fs.DurationVar(&max, "max", 5min, "maximum time to stay connected");
  if (base::Error err = parse(fs, args)) return err;

  std::shared_ptr<watcher> w = newWatcher(e.out, e.errOut);
  if (base::Error err = e.open(ctx, DataDirLock::kExclusive, /*readOnly=*/true, /*fullHistory=*/false, sinkOf(w),
                               /*historyChats=*/false))
    return err;
  CloseOnExit closing(e);

  if (!e.wa->IsLoggedIn()) return base::Error::New("not logged in; run \"ferrylink login\" first");
  if (base::Error err = e.svc->Start(ctx)) return err;
  if (base::Error err = w->waitConnected(ctx, kSyncConnectLimit)) return err;
  (void)e.errOut.Write("Connected. Syncing\u2026\n");
  if (base::Error err = w->waitIdle(ctx, idle, max)) return err;
  // Names looked up during the sync are stored before the summary.
  e.svc->WaitIdle();
  return printStatus(base::Background(), e);
}

base::Error cmdChats(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("chats");
  bool archived, json;
  std::int64_t limit;
  fs.BoolVar(&archived, "archived", false, "include archived chats");
  fs.IntVar(&limit, "limit", 50, "maximum number of chats (0 = all)");
  fs.BoolVar(&json, "json", false, "print JSON (same shape as the protocol)");
  if (base::Error err = parse(fs, args)) return err;
  if (base::Error err = e.open(ctx, DataDirLock::kNone, true, false, nullptr, /*historyChats=*/false)) return err;
  CloseOnExit closing(e);
  auto chats = e.svc->ListChats(ctx, archived, limit);
  if (!chats) return chats.error();
  return printChats(e.out, *chats, json, base::Now());
}

base::Error cmdUnanswered(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("unanswered");
  double days, maxDays;
  bool groups, muted, json;
  fs.FloatVar(&days, "days", core::kUnansweredDays, "only chats whose last message is older than this many days");
  fs.FloatVar(&maxDays, "max-days", core::kUnansweredMaxDays,
              "skip chats whose last message is older than this many days (0 = no limit)");
  fs.BoolVar(&groups, "groups", false, "include group chats");
  fs.BoolVar(&muted, "muted", false, "include muted chats");
  fs.BoolVar(&json, "json", false, "print JSON (same shape as the protocol)");
  if (base::Error err = parse(fs, args)) return err;
  // The parser takes inf and nan, which the checks catch.
  auto ages = core::UnansweredAgesFromDays(days, maxDays, "--days", "--max-days");
  if (!ages) {
    (void)e.errOut.Write(ages.error().message() + "\n");
    return errUsage();
  }
  if (base::Error err = e.open(ctx, DataDirLock::kNone, true, false, nullptr, /*historyChats=*/false)) return err;
  CloseOnExit closing(e);
  auto chats = e.svc->Unanswered(ctx, ages->minAge, ages->maxAge, groups, muted);
  if (!chats) return chats.error();
  return printChats(e.out, *chats, json, base::Now());
}

base::Error cmdStatus(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("status");
  if (base::Error err = parse(fs, args)) return err;
  if (base::Error err = e.open(ctx, DataDirLock::kNone, true, false, nullptr, /*historyChats=*/false)) return err;
  CloseOnExit closing(e);
  return printStatus(ctx, e);
}

base::Error cmdLogout(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("logout");
  if (base::Error err = parse(fs, args)) return err;

  if (base::Error err = e.open(ctx, DataDirLock::kExclusive, /*readOnly=*/true, /*fullHistory=*/false, nullptr,
                               /*historyChats=*/false))
    return err;
  CloseOnExit closing(e);

  if (!e.wa->IsLoggedIn()) {
    (void)e.errOut.Write("Not logged in.\n");
    return {};
  }
  // Telling WhatsApp needs a connection; without one within the limit the
  // adapter still deletes the local session.
  if (base::Error err = e.svc->Start(ctx)) e.log.Warn("connect before logout failed", {{"err", err}});
  waitFor(
      ctx, [&e] { return e.wa->IsConnected(); }, kLogoutConnectLimit);
  if (base::Error err = e.svc->Logout(ctx)) return err;
  (void)e.errOut.Write("Logged out; local session and messages deleted.\n");
  return {};
}

base::Error cmdSearch(const base::Context& ctx, env& e, std::span<const std::string> args) {
  base::FlagSet fs = e.flags("search");
  std::string chat;
  std::int64_t limit;
  bool json;
  fs.StringVar(&chat, "chat", "", "only messages of this chat id");
  fs.IntVar(&limit, "limit", 50, "maximum number of messages (at most 1000)");
  fs.BoolVar(&json, "json", false, "print JSON (same shape as the protocol)");
  // The words follow the flags, so the arguments left over are the query.
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp()) ? err : errUsage();
  std::string query;
  for (const std::string& word : fs.Args()) query += (query.empty() ? "" : " ") + word;
  if (base::IsBlank(query)) {
    (void)e.errOut.Write("search needs at least one word\n");
    return errUsage();
  }
  if (base::Error err = e.open(ctx, DataDirLock::kNone, true, false, nullptr, /*historyChats=*/false)) return err;
  CloseOnExit closing(e);
  if (base::Error err = buildSearchIndex(ctx, *e.store, e.errOut)) return err;
  auto found =
      e.svc->SearchMessages(ctx, protocol::SearchMessagesRequest{.Query = query, .ChatID = chat, .Limit = limit});
  if (!found) return found.error();
  std::map<std::string, std::string> names;
  for (const protocol::SearchResult& r : found->Messages) {
    if (names.contains(r.Message.ChatID)) continue;
    auto c = e.store->GetChat(ctx, r.Message.ChatID);
    names[r.Message.ChatID] = c ? c->Name : "";
  }
  return printSearch(e.out, *found, names, json, base::Now());
}

}  // namespace ferrylink::cmd
