/*
 * Answers JSON requests, one per line, that steer the simulated phone and service. An accept
 * thread starts one thread per client; that thread cuts its input into lines and passes each to
 * Handle, which finds the command in a static table and runs its handler. A handler reads its
 * members through JsonFields, checks them with Finish and only then calls the Service, directly or
 * through a Phone action whose event is summed up in the reply. Clients live in a list guarded by
 * mu_; the accept loop and Stop join their threads.
 */
#include "sim/control.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "sim/json_fields.h"
#include "sim/state_file.h"
#include "whatsapp/pairing_kinds.h"

namespace ferrylink::sim {

namespace {

using Json = nlohmann::ordered_json;
using Result = base::Result<Json>;
using Handler = std::function<Result(JsonFields&, Service&)>;

// Reads "text" or "message" into content; `required` fails when neither is given.
base::Error ReadContent(JsonFields& f, waproto::Message& out, bool required) {
  // An empty "text" still counts as given, since presence is asked with Has and not judged by the
  // value. Field errors are returned before the either-or check, so a member of the wrong type is
  // reported as such.
  std::string text;
  f.Str("text", text);
  const Json* message = f.Get("message");
  if (f.err()) return f.err();
  if (message != nullptr && f.Has("text")) return base::Error::New("give \"text\" or \"message\", not both");
  if (message != nullptr) return ProtoFromJson(*message, out, "\"message\": ");
  if (f.Has("text")) {
    out.set_conversation(text);
  } else if (required) {
    return base::Error::New("\"text\" or \"message\": missing");
  }
  return base::Error();
}

// The members every message-making command shares.
base::Error ReadMessageArgs(JsonFields& f, Phone::MessageArgs& a) {
  // "time" goes through a local so that `a.time` stays unset when the member is absent. The error
  // check precedes the test for an empty chat; otherwise a "chat" of the wrong type would be
  // reported as missing.
  base::Instant t{};
  f.Str("chat", a.chat).Bool("from_me", a.from_me).Str("id", a.id).Str("sender", a.sender);
  f.Str("push_name", a.push_name).Str("wrap", a.wrap).Time("time", t);
  if (f.Has("time")) a.time = t;
  if (f.err()) return f.err();
  if (a.chat.empty()) return base::Error::New("\"chat\": missing");
  return base::Error();
}

// Reads which earlier message an edit, revoke or reaction is about. `t.from_me` is assigned only
// when the member is present, so "not given" stays distinct from an explicit false.
base::Error ReadTarget(JsonFields& f, Phone::Target& t) {
  bool from_me = false;
  f.Str("target", t.id).Bool("target_from_me", from_me).Str("target_sender", t.sender);
  if (f.Has("target_from_me")) t.from_me = from_me;
  if (f.err()) return f.err();
  if (t.id.empty()) return base::Error::New("\"target\": missing");
  return base::Error();
}

base::Error ReadChatAction(JsonFields& f, Phone::ChatAction& a) {
  base::Instant t{};
  f.Str("chat", a.chat).Time("time", t);
  if (f.Has("time")) a.time = t;
  if (f.err()) return f.err();
  if (a.chat.empty()) return base::Error::New("\"chat\": missing");
  return base::Error();
}

// What a phone action's reply says about the event it made.
Json Describe(const waproto::Event& ev) {
  // A message event is described by its id, chat, sender and time, so that the caller can use the
  // id as the "target" of a later edit, revoke or react. An app-state event gives its index as an
  // array of strings, and other events give an empty object.
  if (ev.has_message()) {
    const auto& i = ev.message().info();
    return {{"id", i.id()}, {"chat", i.chat()}, {"sender", i.sender()}, {"timestamp_ms", i.timestamp_ms()}};
  }
  if (ev.has_app_state()) {
    return {{"index", std::vector<std::string>(ev.app_state().index().begin(), ev.app_state().index().end())}};
  }
  return Json::object();
}

// Hands the action to the service and turns the event it returns into the reply. The handlers'
// lambdas borrow their locals by reference, so the service has to be done with `fn` when its Act
// returns; a service that kept it for later would read dead stack variables.
Result Act(Service& s, const Service::PhoneAction& fn) {
  auto ev = s.Act(fn);
  if (!ev) return base::Fail(ev.error());
  return Describe(*ev);
}

// The pattern the other handlers follow: read every member, ask Finish, then act. Because Finish
// comes before the service call, a request with a bad member changes nothing.
Result Deliver(JsonFields& f, Service& s) {
  Phone::MessageArgs a;
  if (auto err = ReadMessageArgs(f, a)) return base::Fail(err);
  if (auto err = ReadContent(f, a.message, true)) return base::Fail(err);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.Deliver(a, base::Now()); });
}

Result Edit(JsonFields& f, Service& s) {
  Phone::MessageArgs a;
  Phone::Target t;
  if (auto err = ReadMessageArgs(f, a)) return base::Fail(err);
  if (auto err = ReadTarget(f, t)) return base::Fail(err);
  if (auto err = ReadContent(f, a.message, true)) return base::Fail(err);
  if (auto err = f.Finish()) return base::Fail(err);
  // `a` describes the edit itself, with its own id, sender and time, while `t` names the message
  // being edited; the new content travels in `a.message`.
  return Act(s, [&](Phone& p) { return p.Edit(a, t, base::Now()); });
}

Result Revoke(JsonFields& f, Service& s) {
  Phone::MessageArgs a;
  Phone::Target t;
  if (auto err = ReadMessageArgs(f, a)) return base::Fail(err);
  if (auto err = ReadTarget(f, t)) return base::Fail(err);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.Revoke(a, t, base::Now()); });
}

Result React(JsonFields& f, Service& s) {
  Phone::MessageArgs a;
  Phone::Target t;
  std::string emoji;
  if (auto err = ReadMessageArgs(f, a)) return base::Fail(err);
  if (auto err = ReadTarget(f, t)) return base::Fail(err);
  // No presence check follows, because an empty emoji has a meaning of its own: it withdraws the
  // reaction.
  f.Str("emoji", emoji);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.React(a, t, emoji, base::Now()); });
}

Result Archive(JsonFields& f, Service& s) {
  Phone::ChatAction a;
  bool archived = true;
  if (auto err = ReadChatAction(f, a)) return base::Fail(err);
  f.Bool("archived", archived);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.Archive(a, archived, base::Now()); });
}

// `muted` defaults to true, so a request with only "chat" mutes it with `end` 0, which the
// command's help gives as "for good". `end` is passed on as received, in seconds or milliseconds;
// nothing is converted here.
Result Mute(JsonFields& f, Service& s) {
  Phone::ChatAction a;
  bool muted = true;
  std::int64_t end = 0;
  if (auto err = ReadChatAction(f, a)) return base::Fail(err);
  f.Bool("muted", muted).Int("end", end);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.Mute(a, muted, end, base::Now()); });
}

// Serves both mark_read and mark_unread. Only the first looks at the "read" member, which may turn
// it round: mark_read with "read" false reaches the phone exactly as mark_unread does.
Result MarkRead(JsonFields& f, Service& s, bool read) {
  Phone::ChatAction a;
  if (auto err = ReadChatAction(f, a)) return base::Fail(err);
  if (read) f.Bool("read", read);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.MarkRead(a, read, base::Now()); });
}

Result ClearOrDelete(JsonFields& f, Service& s, bool del) {
  Phone::ChatAction a;
  std::int64_t last = 0;
  if (auto err = ReadChatAction(f, a)) return base::Fail(err);
  f.Int("last_message_time", last);
  // An optional keeps an explicit 0 apart from an absent member: 0 is passed on as a time, while
  // absence leaves the choice to the phone.
  std::optional<std::int64_t> override;
  if (f.Has("last_message_time")) override = last;
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(
      s, [&](Phone& p) { return del ? p.DeleteChat(a, override, base::Now()) : p.Clear(a, override, base::Now()); });
}

Result DeleteForMe(JsonFields& f, Service& s) {
  Phone::ChatAction a;
  std::string id;
  if (auto err = ReadChatAction(f, a)) return base::Fail(err);
  f.Str("id", id);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.DeleteForMe(a, id, base::Now()); });
}

Result RenameContact(JsonFields& f, Service& s) {
  std::string jid, full, first, lid;
  base::Instant t{};
  f.Str("jid", jid).Str("full_name", full).Str("first_name", first).Str("lid", lid).Time("time", t);
  // Left empty when no time was given, which tells the phone apart from a request that names the
  // epoch itself.
  std::optional<base::Instant> time;
  if (f.Has("time")) time = t;
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.RenameContact(jid, full, first, lid, time, base::Now()); });
}

Result RenameGroup(JsonFields& f, Service& s) {
  std::string jid, name;
  base::Instant t{};
  f.Str("jid", jid).Str("name", name).Time("time", t);
  std::optional<base::Instant> time;
  if (f.Has("time")) time = t;
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.RenameGroup(jid, name, time, base::Now()); });
}

Result JoinGroup(JsonFields& f, Service& s) {
  std::string jid, name;
  std::vector<std::string> participants;
  f.Str("jid", jid).Str("name", name).Strings("participants", participants);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.JoinGroup(jid, name, participants); });
}

Result PushName(JsonFields& f, Service& s) {
  std::string jid, name;
  f.Str("jid", jid).Str("push_name", name);
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone& p) { return p.SetPushName(jid, name); });
}

Result Receipt(JsonFields& f, Service& s) {
  std::string chat, sender, type = "read";
  std::vector<std::string> ids;
  // Starts at the current time, so an absent "time" needs no optional as it does in the other
  // handlers: the member, when present, simply overwrites it.
  base::Instant t = base::Now();
  f.Str("chat", chat).Str("sender", sender).Strings("ids", ids).Str("type", type).Time("time", t);
  if (auto err = f.Finish()) return base::Fail(err);
  // In a chat with one person the sender is the chat itself, so only a group receipt needs to name
  // one. The event is built without the Phone, but still goes through Act to be delivered and
  // described like the others.
  if (sender.empty()) sender = chat;
  return Act(s, [&](Phone&) -> base::Result<waproto::Event> { return ReceiptEvent(chat, sender, ids, type, t); });
}

Result Presence(JsonFields& f, Service& s) {
  std::string from;
  bool unavailable = false;
  base::Instant t{};
  f.Str("from", from).Bool("unavailable", unavailable).Time("last_seen", t);
  std::optional<base::Instant> last_seen;
  // Without the member, PresenceEvent gets no last-seen time at all, rather than a zero one.
  if (f.Has("last_seen")) last_seen = t;
  if (auto err = f.Finish()) return base::Fail(err);
  return Act(s, [&](Phone&) -> base::Result<waproto::Event> { return PresenceEvent(from, unavailable, last_seen); });
}

Result Typing(JsonFields& f, Service& s) {
  std::string chat, sender, state = "composing", media;
  f.Str("chat", chat).Str("sender", sender).Str("state", state).Str("media", media);
  if (auto err = f.Finish()) return base::Fail(err);
  // As for a receipt, a missing sender means the person whose chat it is.
  if (sender.empty()) sender = chat;
  return Act(s, [&](Phone&) -> base::Result<waproto::Event> { return TypingEvent(chat, sender, state, media); });
}

// Shared by the commands that act on one device. The service returns the id of the device it acted
// on, and the reply names it, which is useful when the request left "device" out.
Result DeviceReply(base::Result<std::string> jid) {
  if (!jid) return base::Fail(jid.error());
  return Json{{"device", *jid}};
}

Result Logout(JsonFields& f, Service& s) {
  std::string device;
  int reason = 401;
  f.Str("device", device).Int("reason", reason);
  // Any code of three digits passes on to the device unchanged, also one
  // the client has no description for; 0 would read as "no reason".
  if (reason < 100 || reason > 999) f.Fail("reason", "want a code from 100 to 999");
  // The range failure above is only recorded in `f`; it is this call that returns it, before the
  // service is reached. So the check has to stay ahead of Finish. Reason 99 is refused, 100 and
  // 999 pass.
  if (auto err = f.Finish()) return base::Fail(err);
  return DeviceReply(s.Logout(device, reason));
}

Result Ban(JsonFields& f, Service& s) {
  std::string device;
  int code = 101;
  std::int64_t expire = 0;
  f.Str("device", device).Int("code", code).Int("expire_seconds", expire);
  if (auto err = f.Finish()) return base::Fail(err);
  return DeviceReply(s.Ban(device, code, expire));
}

// Handles commands whose one argument is the device; `op` is the Service method to call, so unban
// and replace differ only in the pointer given in the table.
Result DeviceOnly(JsonFields& f, Service& s, base::Result<std::string> (Service::*op)(const std::string&)) {
  std::string device;
  f.Str("device", device);
  if (auto err = f.Finish()) return base::Fail(err);
  return DeviceReply((s.*op)(device));
}

Result Drop(JsonFields& f, Service& s) {
  std::string device;
  bool all = false;
  f.Str("device", device).Bool("all", all);
  if (auto err = f.Finish()) return base::Fail(err);
  // "all" wins over "device": when both are given the device is ignored. The reply differs too,
  // carrying what DropAll returns under "dropped" instead of a device id.
  if (all) return Json{{"dropped", s.DropAll()}};
  return DeviceReply(s.Drop(device));
}

Result Outdated(JsonFields& f, Service& s) {
  bool on = true;
  f.Bool("on", on);
  if (auto err = f.Finish()) return base::Fail(err);
  s.SetOutdated(on);
  return Json::object();
}

Result Refuse(JsonFields& f, Service& s) {
  int code = 503;
  std::string message = "service unavailable";
  f.Int("code", code).Str("message", message);
  if (auto err = f.Finish()) return base::Fail(err);
  s.Refuse(code, message);
  return Json::object();
}

Result Qr(JsonFields& f, Service& s) {
  if (auto err = f.Finish()) return base::Fail(err);
  Json codes = Json::array();
  for (const auto& c : s.Codes()) {
    // The remaining time is cut, not rounded, to whole milliseconds: 1500.7 ms is reported as
    // 1500.
    codes.push_back({{"connection", c.connection},
                     {"ref", c.ref},
                     {"number", c.number},
                     {"count", c.count},
                     {"remaining_ms", std::chrono::duration_cast<std::chrono::milliseconds>(c.remaining).count()}});
  }
  return Json{{"codes", codes}};
}

Result Scan(JsonFields& f, Service& s) {
  std::string ref;
  f.Str("ref", ref);
  if (auto err = f.Finish()) return base::Fail(err);
  return DeviceReply(s.Scan(ref));
}

Result PairFail(JsonFields& f, Service& s) {
  std::string kind, error;
  f.Str("kind", kind).Str("error", error);
  if (auto err = f.Finish()) return base::Fail(err);
  if (auto err = s.FailPairing(kind, error)) return base::Fail(err);
  return Json::object();
}

Result Sent(JsonFields& f, Service& s) {
  std::uint64_t since = 0;
  f.Uint("since", since);
  if (auto err = f.Finish()) return base::Fail(err);
  Json entries = s.Sent(since);
  // The value to send as "since" in the next request, so that polling continues where this reply
  // ended: since 5 with three entries gives 8. It has to be computed before `entries` is moved
  // into the reply, after which its size would no longer be the number sent.
  std::size_t next = since + entries.size();
  return Json{{"entries", std::move(entries)}, {"next", next}};
}

Result ChatInfo(JsonFields& f, Service& s) {
  std::string chat;
  f.Str("chat", chat);
  if (auto err = f.Finish()) return base::Fail(err);
  return s.ChatSummary(chat);
}

Result Save(JsonFields& f, Service& s) {
  std::string path;
  f.Str("path", path);
  if (auto err = f.Finish()) return base::Fail(err);
  // An absent "path" arrives here as an empty string; the reply gives the path the service reports
  // back, not the one requested.
  auto written = s.Save(path);
  if (!written) return base::Fail(written.error());
  return Json{{"path", *written}};
}

// Blocks the client's own thread until the condition holds or the timeout, 30 seconds by default,
// has passed. Later requests on the same connection are answered only afterwards, so whatever is
// to bring the condition about during the wait has to come from another connection or from a
// device.
Result Wait(JsonFields& f, Service& s) {
  std::string what, device;
  std::uint64_t count = 1;
  base::Duration timeout = std::chrono::seconds(30);
  f.Str("for", what).Str("device", device).Uint("count", count).Duration("timeout", timeout);
  if (auto err = f.Finish()) return base::Fail(err);
  if (auto err = s.Wait(what, device, count, timeout)) return base::Fail(err);
  return Json::object();
}

struct Command {
  ControlCommandDoc doc;
  // Null for "help" alone, which Handle answers before it searches the table. Calling an empty
  // std::function would throw, so another entry without a handler needs the same treatment there.
  Handler run;
};

// Both statics are built once, on the first call, even when several client threads arrive
// together. The help text comes first because the table's initializer uses it. The order of the
// entries is the order in which help lists them, and a handler that takes an extra argument is
// wrapped in a lambda to fit the Handler signature.
const std::vector<Command>& Table() {
  static const std::string pair_fail_help =
      fmt::format("send a pairing failure: {}; or {} (pairing goes on)", fmt::join(whatsapp::kQRFailureKinds, ", "),
                  fmt::join(whatsapp::kQRPasskeyKinds, ", "));
  static const std::vector<Command> table = {
      {{"help", "", "list the commands"}, nullptr},
      {{"status", "", "the account, connections and pairing at a glance"},
       [](JsonFields& f, Service& s) -> Result {
         if (auto err = f.Finish()) return base::Fail(err);
         return s.Status();
       }},
      {{"qr", "", "the QR reference each pairing connection shows now (for tests; never logged)"}, Qr},
      {{"scan", "[ref]", "scan the current code (or the given reference): links a new device"}, Scan},
      {{"pair_fail", "kind [error]", pair_fail_help}, PairFail},
      {{"deliver", "chat text|message [from_me id time sender push_name wrap]",
        "a new message in a chat, incoming or (from_me) written on the phone"},
       Deliver},
      {{"edit", "chat target text|message [from_me sender push_name id time wrap target_from_me target_sender]",
        "edit an earlier message"},
       Edit},
      {{"revoke", "chat target [from_me sender push_name id time wrap target_from_me target_sender]",
        "delete an earlier message for everyone"},
       Revoke},
      {{"react", "chat target emoji [from_me sender push_name id time wrap target_from_me target_sender]",
        "react to a message (empty emoji withdraws)"},
       React},
      {{"archive", "chat [archived time]", "archive (or, archived false, unarchive) a chat on the phone"}, Archive},
      {{"mute", "chat [muted end time]", "mute a chat until end (seconds or ms; 0: for good), or unmute"}, Mute},
      {{"mark_read", "chat [read time]", "mark a chat read (read false: unread)"},
       [](JsonFields& f, Service& s) { return MarkRead(f, s, true); }},
      {{"mark_unread", "chat [time]", "mark a chat unread"},
       [](JsonFields& f, Service& s) { return MarkRead(f, s, false); }},
      {{"clear", "chat [last_message_time time]", "clear a chat's messages"},
       [](JsonFields& f, Service& s) { return ClearOrDelete(f, s, false); }},
      {{"delete_chat", "chat [last_message_time time]", "delete a chat"},
       [](JsonFields& f, Service& s) { return ClearOrDelete(f, s, true); }},
      {{"delete_for_me", "chat id [time]", "delete one message on this account only"}, DeleteForMe},
      {{"rename_contact", "jid full_name [first_name lid time]", "save a contact under a name (contact action)"},
       RenameContact},
      {{"rename_group", "jid name [time]", "change a group's subject"}, RenameGroup},
      {{"join_group", "jid name [participants]", "add the account to a group"}, JoinGroup},
      {{"push_name", "jid push_name", "a person's self-chosen name changed"}, PushName},
      {{"receipt", "chat ids [type sender time]", "a delivery or read receipt"}, Receipt},
      {{"presence", "from [unavailable last_seen]", "someone comes online or goes away"}, Presence},
      {{"typing", "chat [sender state media]", "someone is typing (state composing or paused)"}, Typing},
      {{"logout", "[device reason]", "unlink the device from the phone (reason 100-999, default 401)"}, Logout},
      {{"ban", "[device code expire_seconds]", "ban the device for a while (0: until unban)"}, Ban},
      {{"unban", "[device]", "lift a ban"},
       [](JsonFields& f, Service& s) { return DeviceOnly(f, s, &Service::Unban); }},
      {{"replace", "[device]", "the device's stream is replaced by another connection"},
       [](JsonFields& f, Service& s) { return DeviceOnly(f, s, &Service::Replace); }},
      {{"outdated", "[on]", "mark the client outdated (on false: current again)"}, Outdated},
      {{"refuse", "[code message]", "refuse new connections with ConnectFailure (default 503)"}, Refuse},
      {{"accept", "", "accept new connections again"},
       [](JsonFields& f, Service& s) -> Result {
         if (auto err = f.Finish()) return base::Fail(err);
         s.AcceptConnections();
         return Json::object();
       }},
      {{"drop", "[device all]", "close the device's connection (or every connection) without a word"}, Drop},
      {{"sent", "[since]", "what the devices sent: messages, app-state patches, logouts"}, Sent},
      {{"devices", "", "the linked devices with their announced name and version"},
       [](JsonFields& f, Service& s) -> Result {
         if (auto err = f.Finish()) return base::Fail(err);
         return Json{{"devices", s.Devices()}};
       }},
      {{"chat", "chat", "one chat's settings and message count"}, ChatInfo},
      {{"save", "[path]", "write the state file now"}, Save},
      {{"wait", "for [device count timeout]",
        "block until: qr, connected, disconnected, acked, sent, linked, connections"},
       Wait},
  };
  return table;
}

std::vector<ControlCommandDoc> Docs() {
  std::vector<ControlCommandDoc> out;
  for (const auto& c : Table()) out.push_back(c.doc);
  return out;
}

}  // namespace

// The vector is static because the span only borrows it: a local one would be gone when the caller
// reads it.
std::span<const ControlCommandDoc> ControlCommands() {
  static const std::vector<ControlCommandDoc> docs = Docs();
  return docs;
}

// Turns one request line into one reply line, without the line feed. Failures are returned as
// replies with "ok" false, so the connection can go on after a bad request. It runs on the calling
// client's thread, so several calls may reach the service at once.
std::string ControlServer::Handle(std::string_view line) {
  Json reply = Json::object();
  // Each return path ends here, so a reply carries "ok" and then either "result" or "error". The
  // ordered JSON type keeps insertion order, which puts an echoed "req" in front.
  auto finish = [&](Result r) {
    if (r) {
      reply["ok"] = true;
      reply["result"] = std::move(*r);
    } else {
      reply["ok"] = false;
      reply["error"] = r.error().message();
    }
    return DumpJson(reply);
  };
  auto req = ParseJson(line, "request");
  if (!req) return finish(base::Fail(req.error()));
  if (!req->is_object()) return finish(base::Fail(base::Error::New("request: want a JSON object")));
  // Copied, whatever its JSON type, before the command is looked at, so that errors about the
  // command or its members carry it too. A line that does not parse, or is not an object, gets a
  // reply without it.
  if (req->contains("req")) reply["req"] = (*req)["req"];
  JsonFields f(*req, "");
  std::string cmd;
  // "req" is allowed by name because no handler reads it. The same `f` is later passed to the
  // handler, so "cmd" and "req" are already accounted for when it calls Finish.
  f.Str("cmd", cmd).Allow({"req"});
  if (f.err()) return finish(base::Fail(f.err()));
  if (cmd == "help") {
    if (auto err = f.Finish()) return finish(base::Fail(err));
    Json list = Json::array();
    for (const auto& d : ControlCommands()) list.push_back({{"cmd", d.name}, {"args", d.args}, {"help", d.help}});
    return finish(Json{{"commands", list}});
  }
  for (const auto& c : Table()) {
    if (c.doc.name != cmd) continue;
    // Logs the command's name only; the arguments, which may hold message text, stay out of the
    // record.
    log_.Debug("control request", {{"cmd", cmd}});
    return finish(c.run(f, service_));
  }
  return finish(base::Fail(base::Error::New(
      cmd.empty() ? "\"cmd\": missing" : fmt::format("\"cmd\": unknown command {} (try help)", base::Quote(cmd)))));
}

// Listening comes first, so a failure returns with no thread started and nothing for Stop to undo.
// `listener_` and `address_` are set before the thread is, because AcceptLoop uses the listener
// without a lock.
base::Error ControlServer::Start(const whatsapp::net::Address& listen) {
  auto l = whatsapp::net::Listener::Listen(listen);
  if (!l) return l.error();
  listener_ = std::move(*l);
  address_ = listener_->address();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  log_.Info("control listening", {{"addr", address_.String()}});
  return base::Error();
}

ControlServer::~ControlServer() { Stop(); }

// The order matters. Closing the listener ends a pending Accept, and joining the accept thread
// ensures that no client is added afterwards. Only then is the list taken and each connection shut
// down, which ends the reads in Serve. A second call, such as the destructor's after an explicit
// Stop, finds no thread to join and an empty list.
void ControlServer::Stop() {
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  if (listener_) listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<Client> clients;
  {
    base::MutexLock l(mu_);
    // Swapping lists moves no element, so the Client reference each Serve thread holds stays
    // valid. The joins below run without mu_, since Serve takes it to set `done` and would
    // otherwise never finish.
    clients.swap(clients_);
    for (auto& c : clients) c.conn->Shutdown();
  }
  for (auto& c : clients) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void ControlServer::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    // A failed Accept ends the loop for good; Stop relies on this to get the thread back.
    if (!conn) return;
    std::list<Client> finished;
    {
      base::MutexLock l(mu_);
      // A connection accepted just as Stop begins is dropped here, when `conn` goes out of scope.
      if (stopping_) return;
      for (auto it = clients_.begin(); it != clients_.end();) {
        // Fetched before the splice, after which `it` belongs to `finished` and its successor is
        // no longer a client. Threads of clients that left are thus collected when the next
        // connection arrives.
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), clients_, it);
        it = next;
      }
      // `c` is handed to the thread by reference, which needs a container that does not move its
      // elements; a vector would break it on growth. Since Serve needs mu_ to set `done`,
      // `c.thread` is assigned before the client can count as finished.
      Client& c = clients_.emplace_back();
      c.conn = std::move(*conn);
      c.thread = std::thread([this, &c] { Serve(c); });
    }
    for (auto& f : finished) f.thread.join();  // already past their last lock
  }
}

// Reads one client's lines and answers them in order until the client leaves, a write fails or a
// line is too long. A single read may hold part of a line or several lines.
void ControlServer::Serve(Client& c) {
  // Content from a line this long still fits a frame (16 MiB) with room to spare.
  constexpr std::size_t kMaxLine = 8u << 20;
  std::string buf;
  char chunk[64 << 10];
  std::size_t scanned = 0;  // bytes of `buf` known to hold no line feed
  bool ok = true, too_long = false;
  while (ok && !too_long) {
    auto n = c.conn->Read(chunk);
    // An error and the end of input are treated alike; a last line without a line feed gets no
    // answer.
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    std::size_t start = 0;
    // The search skips what earlier reads already covered, so a long line arriving in pieces is
    // not scanned again from its start. Reading "ab" leaves `scanned` at 2; after "c\nd" the
    // search starts at 2, finds the line feed at 3 and yields "abc", then "d" stays with `scanned`
    // at 1.
    for (std::size_t nl; ok && (nl = buf.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
      // A line's length does not depend on whether its end came in the
      // same read as its last bytes.
      if (nl - start > kMaxLine) {
        too_long = true;
        break;
      }
      // A view into `buf`, valid because the buffer is left alone until the loop over its lines
      // ends.
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A blank line gets no reply, so a client must not count one for it.
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      ok = !c.conn->WriteAll(Handle(line) + "\n");
    }
    // Erased once per read rather than once per line, so the remaining bytes are shifted only
    // once. What is left holds no line feed, unless the loop stopped early and the connection is
    // ending anyway.
    buf.erase(0, start);
    scanned = buf.size();
    // An unfinished line is refused as soon as it passes the limit, without waiting for its end,
    // which bounds the buffer to the limit plus one read. Exactly 8 MiB still passes.
    too_long = too_long || buf.size() > kMaxLine;
  }
  if (too_long) {
    (void)c.conn->WriteAll(R"({"ok":false,"error":"request line longer than 8 MiB"})"
                           "\n");
  }
  c.conn->Shutdown();
  // `done` is the last thing touched in `c`: once mu_ is released the accept loop may take the
  // client out of the list, join this thread and destroy it.
  base::MutexLock l(mu_);
  c.done = true;
}

}  // namespace ferrylink::sim
