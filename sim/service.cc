/*
 * Runs a simulated messaging server for one account: it accepts connections, links devices to the
 * account and sends them what happens on the phone. A phone action changes the account and yields
 * an event, which is numbered and queued separately for the linked devices, connected or not.
 * Control requests find a session, change its fields and wake waiting threads through cv_. The
 * shared state is guarded by mu_, which callers of the Locked methods must already hold. Requests
 * that link or unlink a device save the state afterwards, once mu_ is released, because saving
 * locks it again.
 */
#include "sim/service.h"

#include <sys/random.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "internal/base/quote.h"
#include "sim/session.h"
#include "sim/state_file.h"
#include "whatsapp/pairing_kinds.h"

namespace ferrylink::sim {

// phone_ keeps a reference to the account inside state_, so state_ has to be initialised before
// phone_ and must stay at the same address for the life of the service.
Service::Service(State state, Options opt, logging::Logger log)
    : opt_(std::move(opt)),
      log_(std::move(log)),
      state_(std::move(state)),
      phone_(state_.account, std::random_device()()) {
  base::MutexLock l(mu_);
  // A stored key that is not accepted is replaced by a new pair. Writing the private half back
  // means the next save holds the key really in use.
  auto key = whatsapp::net::KeyPair::FromPrivate(state_.service_key);
  key_ = key ? std::move(*key) : whatsapp::net::KeyPair::Generate();
  state_.service_key = key_.private_key;
}

Service::~Service() { Stop(); }

std::string Service::RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked for, so each call
  // goes on where the last one stopped: with 600 wanted and 256 received, the next call asks for
  // 344 at offset 256.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

base::Error Service::Start(const whatsapp::net::Address& listen) {
  auto l = whatsapp::net::Listener::Listen(listen);
  if (!l) return l.error();
  listener_ = std::move(*l);
  // Taken from the listener rather than from the argument, and before the thread starts. If
  // listening fails, no thread exists and the error goes straight to the caller.
  address_ = listener_->address();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  log_.Info("listening", {{"addr", address_.String()}});
  return base::Error();
}

// Shuts down in a fixed order: raise the flag and wake waiters, close the listener, join the
// accept thread, then shut the connections down and join their readers.
void Service::Stop() {
  std::list<std::shared_ptr<Session>> sessions;
  {
    base::MutexLock l(mu_);
    // Makes a repeated call harmless, such as the destructor's after an explicit Stop: by then the
    // flag is set, the list is empty and the thread is joined.
    if (stopping_ && sessions_.empty() && !accept_thread_.joinable()) return;
    stopping_ = true;
    cv_.NotifyAll();
  }
  if (listener_) listener_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    base::MutexLock l(mu_);
    // The accept thread has ended, so it cannot add a session behind this swap. The readers are
    // joined from the local list after mu_ is released, so a reader that needs the lock to finish
    // can still get it.
    sessions.swap(sessions_);
    for (auto& s : sessions) s->conn->Shutdown();
  }
  for (auto& s : sessions) {
    if (s->reader.joinable()) s->reader.join();
  }
}

// The action and the broadcast share one hold of mu_, so devices receive events in the order in
// which the account changed. A failed action sends nothing. The change stays in memory: unlike
// Scan and Logout, this does not save.
base::Result<waproto::Event> Service::Act(const PhoneAction& fn) {
  base::MutexLock l(mu_);
  auto ev = fn(phone_);
  if (ev) BroadcastLocked(*ev, "");
  return ev;
}

// An empty `except` matches no linked device, so all of them get the event. Each gets its own
// copy, because EnqueueLocked moves its argument into a frame.
void Service::BroadcastLocked(const waproto::Event& ev, const std::string& except) {
  for (auto& d : state_.devices) {
    if (d.jid != except) EnqueueLocked(d, waproto::Event(ev));
  }
}

void Service::EnqueueLocked(LinkedDevice& d, waproto::Event ev) {
  waproto::ServerFrame f;
  *f.mutable_event() = std::move(ev);
  EnqueueFrameLocked(d, f);
}

// Numbers the frame, encodes it and queues the bytes for one device. The caller's frame is
// modified: its seq is overwritten.
void Service::EnqueueFrameLocked(LinkedDevice& d, waproto::ServerFrame& f) {
  f.set_seq(d.next_seq);
  auto frame = whatsapp::net::EncodeFrame(f);
  if (!frame) {
    log_.Error("event left out", {{"device", d.jid}, {"err", frame.error()}});
    return;
  }
  // Advanced only once the encoding has succeeded, so a refused frame leaves no gap: if number 7
  // cannot be encoded, the next frame becomes 7.
  ++d.next_seq;
  d.queue.push_back({f.seq(), std::make_shared<const std::string>(std::move(*frame))});
  cv_.NotifyAll();
}

// For frames that belong to one connection and not to the device: they go to the session's outbox
// with the seq they came with, are not kept in the device's queue, and cv_ is not notified here.
void Service::PushLocked(Session& s, const waproto::ServerFrame& f) {
  auto frame = whatsapp::net::EncodeFrame(f);
  if (!frame) {
    log_.Error("frame left out", {{"conn", s.id}, {"err", frame.error()}});
    return;
  }
  s.outbox.push_back(std::move(*frame));
}

void Service::EndSessionLocked(Session& s, const waproto::Event& ending) {
  waproto::ServerFrame f;  // seq 0: an ending is neither acknowledged nor queued
  *f.mutable_event() = ending;
  // An ending holds a few numbers and always fits; were it ever refused, the
  // empty frame still closes the connection, without a word.
  s.ending = whatsapp::net::EncodeFrame(f).value_or(std::string());
  // Phase and device change at once, so OnlineSessionLocked stops finding this connection even
  // while its ending is still waiting to be written.
  s.phase = Session::Phase::kDone;
  s.device.clear();
  cv_.NotifyAll();
}

// The pointer leads into state_.devices: use it only under mu_ and not after a device has been
// added or erased.
LinkedDevice* Service::FindDeviceLocked(const std::string& jid) {
  auto it =
      std::find_if(state_.devices.begin(), state_.devices.end(), [&](const LinkedDevice& d) { return d.jid == jid; });
  return it == state_.devices.end() ? nullptr : &*it;
}

base::Result<LinkedDevice*> Service::ResolveLocked(const std::string& device) {
  if (!device.empty()) {
    if (LinkedDevice* d = FindDeviceLocked(device)) return d;
    return base::Fail(base::Error::New(fmt::format("device {}: not linked", base::Quote(device))));
  }
  LinkedDevice* best = nullptr;
  for (auto& d : state_.devices) {
    // Without a name the most recently paired device is meant. On equal times the later entry
    // wins: of devices paired at 10, 20 and 20, the third is chosen.
    if (best == nullptr || d.paired_at >= best->paired_at) best = &d;
  }
  if (best == nullptr) return base::Fail(base::Error::New("no linked device"));
  return best;
}

bool Service::AnyOnlineLocked(const std::string& device) const {
  if (!device.empty()) return OnlineSessionLocked(device) != nullptr;
  for (const auto& d : state_.devices) {
    if (OnlineSessionLocked(d.jid) != nullptr) return true;
  }
  return false;
}

Service::Session* Service::OnlineSessionLocked(const std::string& jid) const {
  for (const auto& s : sessions_) {
    // The phase alone is not enough: DropAll sets only the drop flag, so a session can still be in
    // the online phase while its connection is going away.
    if (s->phase == Session::Phase::kOnline && s->device == jid && !s->drop && !s->reader_done) return s.get();
  }
  return nullptr;
}

std::vector<Service::Code> Service::Codes() const {
  base::MutexLock l(mu_);
  std::vector<Code> out;
  auto now = Clock::now();
  for (const auto& s : sessions_) {
    if (!s->ShowsCode()) continue;
    // A code whose deadline has just passed reports zero time left instead of a negative duration.
    out.push_back({s->id, s->ref, s->ref_number, opt_.qr_count,
                   std::max<base::Duration>(base::Duration(0), s->ref_deadline - now)});
  }
  return out;
}

// Creates the device, then queues its app state and its history before mu_ is released, so later
// live events get higher sequence numbers than this first load.
std::string Service::LinkDeviceLocked(Session& s) {
  const Account& a = state_.account;
  int n = 0;
  auto number = [](const std::string& jid) {
    auto j = whatsapp::ParseJID(jid);
    return j ? int{j->device} : 0;
  };
  // The new number is one above the highest among linked and unlinked devices, so a jid recorded
  // as logged out is not handed out again: with 1 and 3 linked and 5 unlinked, the new device gets
  // 6. A jid that does not parse counts as 0.
  for (const auto& d : state_.devices) n = std::max(n, number(d.jid));
  for (const auto& [jid, reason] : state_.unlinked) n = std::max(n, number(jid));
  ++n;
  LinkedDevice d;
  auto device = static_cast<std::uint16_t>(n);
  auto own = whatsapp::ParseJID(a.jid);
  d.jid = whatsapp::JID{own->user, device, own->server}.String();
  // The hidden-user id carries the same device number as the jid. When the account's lid does not
  // parse, the device's lid is left unset.
  if (auto lid = whatsapp::ParseJID(a.lid)) d.lid = whatsapp::JID{lid->user, device, lid->server}.String();
  d.secret = RandomBytes(32);
  TakeAnnouncement(d, s.hello);
  d.full_sync = s.hello.require_full_sync();
  d.paired_at = base::Now();
  state_.devices.push_back(std::move(d));
  // From here on the stored device must be used: `d` has been moved from, and the queue has to
  // fill on the entry in state_.
  LinkedDevice& linked = state_.devices.back();
  for (waproto::Event& ev : FullSyncAppState(state_.account, linked.paired_at)) EnqueueLocked(linked, std::move(ev));
  HistoryOptions ho = opt_.history;
  // The device's own wish, announced in its hello, overrides the configured history setting. `ho`
  // is a copy, so the next device starts from the configured options again.
  ho.full = linked.full_sync;
  std::size_t chunks = 0;
  // The whole history is built and serialised here, under mu_, so every
  // connection and control request waits while a large account is cut into
  // chunks (about a second per million messages). It stays so for now:
  // building it outside the lock needs more thought (the account may change
  // meanwhile, and the device's live events must still come after its
  // history).
  // The callback runs within this call, under mu_; the analysis cannot see that through std::function.
  BuildHistory(state_.account, ho, [&](waproto::HistorySync& h) FL_NO_THREAD_SAFETY_ANALYSIS {
    // The chunk borrows the account's messages: swapped into the frame for
    // the encoding (a swap of pointers) and handed back afterwards.
    waproto::ServerFrame f;
    waproto::HistorySync& data = *f.mutable_event()->mutable_history_sync()->mutable_data();
    data.Swap(&h);
    EnqueueFrameLocked(linked, f);
    // The frame has been encoded or refused by now and `f` is about to be destroyed, so without
    // this swap the account's messages would be lost with it.
    data.Swap(&h);
    ++chunks;
  });
  // Tells the waiting session which device it has become. Its phase is not changed here.
  s.scanned = linked.jid;
  log_.Info("device linked", {{"conn", s.id},
                              {"device", linked.jid},
                              {"os", linked.os_name},
                              {"version", linked.VersionText()},
                              {"full_sync", linked.full_sync},
                              {"history_chunks", chunks}});
  cv_.NotifyAll();
  return linked.jid;
}

base::Result<std::string> Service::Scan(const std::string& ref) {
  std::string jid;
  {
    base::MutexLock l(mu_);
    Session* target = nullptr;
    for (auto& s : sessions_) {
      if (!s->ShowsCode()) continue;
      if (!ref.empty() && s->ref != ref) continue;
      target = s.get();  // the newest wins: sessions are kept oldest first
    }
    if (target == nullptr) {
      return base::Fail(base::Error::New(ref.empty() ? "no pairing in progress" : "no pairing shows this code"));
    }
    jid = LinkDeviceLocked(*target);
  }
  // Called after the block because Save takes mu_ itself. A failed save is only logged, and the
  // device stays linked.
  SaveIfConfigured();
  return jid;
}

base::Error Service::FailPairing(const std::string& kind, const std::string& text) {
  using whatsapp::kQRFailureKinds, whatsapp::kQRPasskeyKinds;
  if (std::ranges::find(kQRFailureKinds, kind) == std::end(kQRFailureKinds) &&
      std::ranges::find(kQRPasskeyKinds, kind) == std::end(kQRPasskeyKinds)) {
    return base::Error::New(fmt::format("kind {}: want {}, {} or {}", base::Quote(kind),
                                        fmt::join(kQRFailureKinds, ", "), whatsapp::kQRPasskeyRequest,
                                        whatsapp::kQRPasskeyConfirmation));
  }
  base::MutexLock l(mu_);
  Session* target = nullptr;
  for (auto& s : sessions_) {
    // Walks the whole list, so the newest session awaiting a scan gets the event. The kind was
    // checked before the lock, so a bad one is reported even when nothing is pairing.
    if (s->AwaitingScan()) target = s.get();
  }
  if (target == nullptr) return base::Error::New("no pairing in progress");
  waproto::PairEvent pe;
  pe.set_kind(kind);
  pe.set_error(text);
  target->pair_event = std::move(pe);
  cv_.NotifyAll();
  return base::Error();
}

base::Result<std::string> Service::Logout(const std::string& device, int reason) {
  std::string jid;
  {
    base::MutexLock l(mu_);
    auto d = ResolveLocked(device);
    if (!d) return base::Fail(d.error());
    // Copied because the erase below destroys the device that `d` points to, while the jid is
    // still needed for the log and the result.
    jid = (*d)->jid;
    if (Session* s = OnlineSessionLocked(jid)) {
      waproto::Event ev;
      ev.mutable_logged_out()->set_reason(reason);
      EndSessionLocked(*s, ev);
    }
    // Works for an offline device too: its reason is kept under its jid, while its queue goes away
    // with the device entry.
    state_.unlinked[jid] = reason;
    std::erase_if(state_.devices, [&](const LinkedDevice& x) { return x.jid == jid; });
    log_.Info("device unlinked", {{"device", jid}, {"reason", reason}});
    cv_.NotifyAll();
  }
  SaveIfConfigured();
  return jid;
}

// The device stays linked and keeps its queue. An expiry of zero or less bans without end and is
// sent as 0: -5 stores the latest possible instant, while 60 stores a minute from now.
base::Result<std::string> Service::Ban(const std::string& device, int code, std::int64_t expire_seconds) {
  base::MutexLock l(mu_);
  auto d = ResolveLocked(device);
  if (!d) return base::Fail(d.error());
  (*d)->ban_code = code;
  (*d)->banned_until = expire_seconds > 0 ? base::Now() + std::chrono::seconds(expire_seconds) : base::Instant::max();
  if (Session* s = OnlineSessionLocked((*d)->jid)) {
    waproto::Event ev;
    ev.mutable_temporary_ban()->set_code(code);
    ev.mutable_temporary_ban()->set_expire_seconds(std::max<std::int64_t>(expire_seconds, 0));
    EndSessionLocked(*s, ev);
  }
  log_.Info("device banned", {{"device", (*d)->jid}, {"code", code}, {"expire_seconds", expire_seconds}});
  return (*d)->jid;
}

base::Result<std::string> Service::Unban(const std::string& device) {
  base::MutexLock l(mu_);
  auto d = ResolveLocked(device);
  if (!d) return base::Fail(d.error());
  (*d)->banned_until.reset();
  (*d)->ban_code = 0;
  return (*d)->jid;
}

// Needs a live connection, unlike Logout and Ban, which also act on an offline device. Only the
// session ends; the device stays linked.
base::Result<std::string> Service::Replace(const std::string& device) {
  base::MutexLock l(mu_);
  auto d = ResolveLocked(device);
  if (!d) return base::Fail(d.error());
  Session* s = OnlineSessionLocked((*d)->jid);
  if (s == nullptr)
    return base::Fail(base::Error::New(fmt::format("device {}: not connected", base::Quote((*d)->jid))));
  waproto::Event ev;
  ev.mutable_stream_replaced();
  EndSessionLocked(*s, ev);
  log_.Info("stream replaced", {{"device", (*d)->jid}});
  return (*d)->jid;
}

// Closes the connection with no ending event, where Replace sends one. The device and its queue
// remain.
base::Result<std::string> Service::Drop(const std::string& device) {
  base::MutexLock l(mu_);
  auto d = ResolveLocked(device);
  if (!d) return base::Fail(d.error());
  Session* s = OnlineSessionLocked((*d)->jid);
  if (s == nullptr)
    return base::Fail(base::Error::New(fmt::format("device {}: not connected", base::Quote((*d)->jid))));
  s->drop = true;
  s->phase = Session::Phase::kDone;
  s->device.clear();
  s->conn->Shutdown();
  cv_.NotifyAll();
  log_.Info("connection dropped", {{"device", (*d)->jid}});
  return (*d)->jid;
}

// Covers connections that are still pairing as well as online ones. The result counts only those
// not already dropped or finished.
int Service::DropAll() {
  base::MutexLock l(mu_);
  int n = 0;
  for (auto& s : sessions_) {
    if (s->reader_done || s->drop) continue;
    s->drop = true;
    s->conn->Shutdown();
    ++n;
  }
  cv_.NotifyAll();
  return n;
}

void Service::SetOutdated(bool outdated) {
  base::MutexLock l(mu_);
  outdated_ = outdated;
  if (!outdated) return;
  waproto::Event ev;
  ev.mutable_client_outdated();
  for (auto& s : sessions_) {
    // Online sessions get the ending at once, while pairing ones are left alone. Clearing the flag
    // returned earlier and touches no session.
    if (s->phase == Session::Phase::kOnline && !s->drop && !s->reader_done) EndSessionLocked(*s, ev);
  }
}

// Replaces any earlier refusal and leaves existing sessions as they are; AcceptConnections takes
// it back.
void Service::Refuse(int code, const std::string& message) {
  base::MutexLock l(mu_);
  refusing_ = std::make_pair(code, message);
}

void Service::AcceptConnections() {
  base::MutexLock l(mu_);
  refusing_.reset();
}

nlohmann::ordered_json Service::Devices() const {
  base::MutexLock l(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : state_.devices) {
    nlohmann::ordered_json j = {{"jid", d.jid},
                                {"lid", d.lid},
                                {"os_name", d.os_name},
                                {"version", d.VersionText()},
                                {"full_sync", d.full_sync},
                                {"paired_at", base::FormatRFC3339Nano(d.paired_at)},
                                {"connected", OnlineSessionLocked(d.jid) != nullptr},
                                {"queued", d.queue.size()},
                                {"next_seq", d.next_seq}};
    if (d.banned_until) j["banned"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json Service::Sent(std::size_t since) const {
  base::MutexLock l(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // `since` is an index, so a caller can pass the number of entries it has already seen: with 5
  // sent, 3 returns the last two, and 5 or more returns an empty array.
  for (std::size_t i = since; i < sent_.size(); ++i) out.push_back(sent_[i]);
  return out;
}

nlohmann::ordered_json Service::Status() const {
  base::MutexLock l(mu_);
  std::size_t messages = 0;
  for (const auto& c : state_.account.chats) messages += c.messages.size();
  int pairing = 0, online = 0;
  for (const auto& s : sessions_) {
    pairing += s->phase == Session::Phase::kPairing;
    online += s->phase == Session::Phase::kOnline;
  }
  nlohmann::ordered_json j = {{"listen", address_.String()},
                              {"account", state_.account.jid},
                              {"lid", state_.account.lid},
                              {"push_name", state_.account.push_name},
                              {"contacts", state_.account.contacts.size()},
                              {"groups", state_.account.groups.size()},
                              {"chats", state_.account.chats.size()},
                              {"messages", messages},
                              {"devices", state_.devices.size()},
                              {"connections", connections_},
                              {"pairing", pairing},
                              {"online", online},
                              {"outdated", outdated_}};
  // Shows the refusal code without its message, or null when no refusal is set.
  j["refusing"] = refusing_ ? nlohmann::ordered_json(refusing_->first) : nlohmann::ordered_json(nullptr);
  return j;
}

base::Result<nlohmann::ordered_json> Service::ChatSummary(const std::string& chat) const {
  base::MutexLock l(mu_);
  // The lookup uses the bare form of the id, while the error quotes what the caller passed.
  const Chat* c = state_.account.FindChat(BareJid(chat));
  if (c == nullptr) return base::Fail(base::Error::New(fmt::format("chat {}: no such chat", base::Quote(chat))));
  nlohmann::ordered_json j = {{"id", c->id},
                              {"archived", c->archived},
                              {"mute_end_time", c->mute_end_time},
                              {"unread_count", c->unread_count},
                              {"messages", c->messages.size()}};
  if (!c->messages.empty()) {
    const auto& last = c->messages.back();
    j["last"] = {{"id", last.key().id()}, {"from_me", last.key().from_me()}, {"time", last.message_timestamp()}};
  }
  return j;
}

base::Result<std::string> Service::Save(const std::string& path) {
  std::string target = path.empty() ? opt_.state_path : path;
  if (target.empty())
    return base::Fail(base::Error::New("no state file: start wa-sim with --state FILE or give \"path\""));
  // Held across both the copy and the write, so that of two concurrent saves the older snapshot
  // cannot overwrite the newer file. It is taken before mu_; locking them the other way round
  // elsewhere could deadlock.
  base::MutexLock save(save_mu_);
  // A copy under the lock (queued frames are shared, not copied); the slow
  // JSON formatting happens without it, so connections keep going.
  State copy;
  {
    base::MutexLock l(mu_);
    copy = state_;
  }
  if (auto err = WriteFileAtomically(target, FormatState(copy))) return base::Fail(err);
  return target;
}

void Service::SaveIfConfigured() {
  if (opt_.state_path.empty()) return;
  if (auto r = Save(""); !r) log_.Error("save state failed", {{"err", r.error()}});
}

// Tells whether the wait is over, which includes an unknown `what`: that sets `err` and returns
// true, so Wait fails at once instead of running into its timeout. Counts are minimums: "qr" with
// 3 holds from the third code on.
bool Service::ConditionLocked(const std::string& what, const std::string& device, std::size_t count,
                              base::Error& err) const {
  if (what == "qr") {
    for (const auto& s : sessions_) {
      if (s->AwaitingScan() && s->ref_number >= static_cast<int>(count)) return true;
    }
    return false;
  }
  if (what == "connected") return AnyOnlineLocked(device);
  if (what == "disconnected") return !AnyOnlineLocked(device);
  if (what == "acked") {
    // With a device given, the others are skipped. With no device linked, or a name that matches
    // none, the condition holds at once.
    return std::all_of(state_.devices.begin(), state_.devices.end(),
                       [&](const LinkedDevice& d) { return (!device.empty() && d.jid != device) || d.queue.empty(); });
  }
  if (what == "sent") return sent_.size() >= count;
  if (what == "linked") return state_.devices.size() >= count;
  if (what == "connections") return connections_ >= count;
  err = base::Error::New(
      fmt::format("for {}: want qr, connected, disconnected, acked, sent, linked or connections", base::Quote(what)));
  return true;
}

base::Error Service::Wait(const std::string& what, const std::string& device, std::size_t count,
                          base::Duration timeout) {
  // Fixed once, so repeated wake-ups do not extend the timeout.
  auto deadline = Clock::now() + timeout;
  base::MutexLock l(mu_);
  for (;;) {
    base::Error err;
    // Checked before stopping_, so a condition already met is reported as success even during
    // shutdown.
    if (ConditionLocked(what, device, count, err)) return err;
    if (stopping_) return base::Error::New("service stopping");
    if (!cv_.WaitUntil(mu_, deadline) && Clock::now() >= deadline) {
      base::Error late;
      // One last look, because the state may have changed just as the deadline passed.
      if (ConditionLocked(what, device, count, late)) return late;
      return base::Error::New(fmt::format("timed out waiting for {}", what));
    }
  }
}

}  // namespace ferrylink::sim
