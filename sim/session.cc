// The connection side of the Service: accepting, the Hello, pairing,
// acknowledgements, requests and the writer that delivers queues.
#include "sim/session.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "sim/state_file.h"
#include "whatsapp/pairing_kinds.h"

namespace ferrylink::sim {

namespace {

// Refusal for a connection that ends before going online. Its caller hands the frame to
// CloseAfterLocked, so it is the last thing the client reads.
waproto::ServerFrame ConnectFailure(int reason, const std::string& message) {
  waproto::ServerFrame f;
  f.mutable_connect_failure()->set_reason(reason);
  f.mutable_connect_failure()->set_message(message);
  return f;
}

waproto::ServerFrame PairEvent(const std::string& kind, const std::string& error = "") {
  waproto::ServerFrame f;
  f.mutable_pair_event()->set_kind(kind);
  f.mutable_pair_event()->set_error(error);
  return f;
}

// The unlink reason of a device the service does not know, or whose secret
// is wrong: "logged out from another device".
constexpr int kUnknownDeviceReason = 401;

// How long a closing connection waits for the client to close its side
// before the socket is shut down regardless.
constexpr auto kLinger = std::chrono::seconds(5);

}  // namespace

// Overwrites the stored OS name and version with what this Hello says, so a client that was
// upgraded between connections is recorded as it is now. It leaves the queue, the secret and the
// ban fields alone.
void TakeAnnouncement(LinkedDevice& d, const waproto::Hello& hello) {
  d.os_name = hello.os_name();
  d.version = {hello.os_version_primary(), hello.os_version_secondary(), hello.os_version_tertiary()};
}

// Moving the phase to kDone stops pairing steps and queue delivery at once, while
// close_after_outbox lets the writer drain what was already pushed. With two frames waiting, the
// writer leaves its loop only after the second. It does not signal cv_: a caller on another thread
// than the session's writer has to.
void Service::CloseAfterLocked(Session& s, const waproto::ServerFrame& last) {
  PushLocked(s, last);
  s.close_after_outbox = true;
  s.phase = Session::Phase::kDone;
}

// Connected goes through the outbox, which the writer empties before it looks at the device's
// queue, so the client sees Connected ahead of any queued event.
void Service::GoOnlineLocked(Session& s, const LinkedDevice& d) {
  waproto::ServerFrame f;
  f.mutable_connected()->set_push_name(state_.account.push_name);
  PushLocked(s, f);
  s.phase = Session::Phase::kOnline;
  s.device = d.jid;
  // Zero restarts delivery at the oldest event not yet acknowledged. With seqs 5, 6 and 7 still
  // queued, 5 goes out first, even if an earlier connection had already sent it.
  s.next_send = 0;
  cv_.NotifyAll();
}

void Service::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return;  // the listener was closed
    std::vector<std::shared_ptr<Session>> finished;
    {
      base::MutexLock l(mu_);
      // A connection accepted while Stop is under way is dropped here, so no session is added
      // after stopping_ is set.
      if (stopping_) return;
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Ended sessions stay in the list until the next connection arrives. They are moved aside
        // here because joining their threads has to wait until mu_ is released.
        if ((*it)->finished) {
          finished.push_back(*it);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      auto s = std::make_shared<Session>();
      s->id = next_session_id_++;
      s->conn = std::make_unique<whatsapp::net::SecureConn>(std::move(*conn));
      ++connections_;
      sessions_.push_back(s);
      // Starting the thread under mu_ ensures that `reader` is assigned before the loop can mark
      // the session finished, which also needs mu_. The captured pointer keeps the session alive
      // for as long as the thread runs. The handshake happens there too, so a slow client does not
      // hold up accepting.
      s->reader = std::thread([this, s] { ReaderLoop(s); });
      log_.Debug("connection opened", {{"conn", s->id}});
      cv_.NotifyAll();
    }
    // Finished readers are past their last lock; joining them is quick.
    for (auto& f : finished) f->reader.join();
  }
}

// Picks the connection's fate, and the order of the checks decides which answer wins: a general
// refusal, pairing, unlinked, wrong credentials, outdated, banned, and only then online.
// `s.device` stays empty until GoOnlineLocked, so on the other paths acks have no effect and
// requests get 403.
void Service::HandleHelloLocked(Session& s, const waproto::Hello& hello) {
  s.hello = hello;
  auto refuse = [&](int reason, const std::string& message) FL_REQUIRES(mu_) {
    CloseAfterLocked(s, ConnectFailure(reason, message));
    log_.Info("connection refused", {{"conn", s.id}, {"reason", reason}});
  };
  if (refusing_) return refuse(refusing_->first, refusing_->second);
  if (hello.device_jid().empty()) {
    if (outdated_) return CloseAfterLocked(s, PairEvent("err-client-outdated"));
    s.phase = Session::Phase::kPairing;
    log_.Info("pairing started", {{"conn", s.id}, {"os", hello.os_name()}, {"full_sync", hello.require_full_sync()}});
    return;
  }
  // A device that is no longer linked learns it in place of Connected, with
  // the reason it was unlinked with (401 for credentials nobody knows): a
  // refusal would read as a passing failure for codes such as 405 or 409.
  auto logged_out = [&](int reason, std::string_view why) FL_REQUIRES(mu_) {
    waproto::Event ev;
    ev.mutable_logged_out()->set_reason(reason);
    ev.mutable_logged_out()->set_on_connect(true);
    EndSessionLocked(s, ev);
    log_.Info("device not linked", {{"conn", s.id}, {"reason", reason}, {"why", why}});
  };
  LinkedDevice* d = FindDeviceLocked(hello.device_jid());
  if (d == nullptr) {
    // Only a reason is kept for an unlinked jid, not a secret, so this answer is given without
    // comparing credentials.
    auto it = state_.unlinked.find(hello.device_jid());
    if (it == state_.unlinked.end()) return logged_out(kUnknownDeviceReason, "unknown device");
    return logged_out(it->second, "unlinked");
  }
  // The handshake keyed the channel with this device's secret only when the
  // client proved it holds it.
  if (s.conn->device() != d->jid) return logged_out(kUnknownDeviceReason, "bad credentials");
  if (outdated_) return refuse(405, "client outdated");
  // A ban whose time has passed falls through to a normal connection; nothing needs to clear it
  // first.
  if (d->banned_until && *d->banned_until > base::Now()) {
    waproto::Event ev;
    ev.mutable_temporary_ban()->set_code(d->ban_code);
    if (*d->banned_until != base::Instant::max()) {
      // Rounding up keeps a ban that is nearly over from reading as zero: 0.3 seconds left is
      // reported as 1. An open-ended ban, stored as Instant::max(), leaves the field unset.
      auto left = std::chrono::ceil<std::chrono::seconds>(*d->banned_until - base::Now());
      ev.mutable_temporary_ban()->set_expire_seconds(left.count());
    }
    EndSessionLocked(s, ev);
    log_.Info("banned device refused", {{"conn", s.id}, {"device", d->jid}});
    return;
  }
  // This comes after the credentials and ban checks, so a Hello that fails them leaves the
  // device's existing connection running.
  if (Session* old = OnlineSessionLocked(d->jid)) {
    waproto::Event ev;
    ev.mutable_stream_replaced();
    EndSessionLocked(*old, ev);
    log_.Info("stream replaced", {{"conn", old->id}, {"device", d->jid}});
  }
  TakeAnnouncement(*d, hello);
  GoOnlineLocked(s, *d);
  log_.Info("device connected", {{"conn", s.id}, {"device", d->jid}, {"queued", d->queue.size()}});
}

// Acks are cumulative: with 5, 6 and 7 queued, an ack of 6 leaves only 7. A repeated or older ack
// removes nothing, and one sent before the device is online is ignored.
void Service::AckLocked(Session& s, std::uint64_t seq) {
  LinkedDevice* d = s.device.empty() ? nullptr : FindDeviceLocked(s.device);
  if (d == nullptr) return;
  while (!d->queue.empty() && d->queue.front().seq <= seq) d->queue.pop_front();
  cv_.NotifyAll();
}

// Builds exactly one reply per request, carrying the client's request id whether the request
// succeeds or fails. Events for other devices go into their queues before the reply is pushed, all
// under the same lock.
void Service::HandleRequestLocked(Session& s, const waproto::ClientFrame& f) {
  waproto::ServerFrame reply;
  reply.set_request_id(f.request_id());
  auto fail = [&](int code, const std::string& text) {
    reply.mutable_error()->set_code(code);
    reply.mutable_error()->set_text(text);
  };
  bool close = false;
  // A session that is still pairing, or whose ending has begun, gets 403 for every request, as
  // does one whose device was unlinked meanwhile.
  LinkedDevice* d = s.phase == Session::Phase::kOnline ? FindDeviceLocked(s.device) : nullptr;
  if (d == nullptr) {
    fail(403, "not paired");
  } else if (f.has_send_message()) {
    auto sent = phone_.RecordSent(f.send_message(), base::Now());
    if (!sent) {
      fail(sent.error().code, sent.error().err.message());
    } else {
      reply.mutable_send_message()->set_id(sent->id);
      reply.mutable_send_message()->set_server_timestamp_ms(base::UnixMillis(sent->time));
      const auto& m = f.send_message().message();
      // For a message with neither plain nor extended text, `text` is the empty string, since
      // unset protobuf fields read as defaults; `message` still holds the full content.
      nlohmann::ordered_json e = {{"device", d->jid},
                                  {"kind", "message"},
                                  {"to", f.send_message().to()},
                                  {"id", sent->id},
                                  {"timestamp_ms", base::UnixMillis(sent->time)},
                                  {"text", m.has_conversation() ? m.conversation() : m.extended_text_message().text()},
                                  {"message", ProtoToJson(m)}};
      sent_.push_back(std::move(e));
      // The sender is left out because the reply already gives it the id and timestamp; the other
      // linked devices learn of the message through their queues.
      BroadcastLocked(sent->event, d->jid);
      log_.Info("message sent by device", {{"device", d->jid}, {"message_id", sent->id}});
    }
  } else if (f.has_group_info()) {
    // The reply carries the jid as the account stores it, which may differ from the form the
    // client asked with.
    const Group* g = state_.account.FindGroup(BareJid(f.group_info().jid()));
    if (g == nullptr) {
      fail(404, fmt::format("group {}: not found", base::Quote(f.group_info().jid())));
    } else {
      auto* gi = reply.mutable_group_info();
      gi->set_jid(g->jid);
      gi->set_name(g->name);
      for (const auto& p : g->participants) gi->add_participants(p);
    }
  } else if (f.has_app_state_patch()) {
    const auto& patch = f.app_state_patch();
    // The whole patch is checked before any of it is applied, because mutations take effect one by
    // one and are not rolled back. Checking stops at the first bad mutation; if it lacks both
    // index and value, the error names the value.
    std::string bad;
    if (patch.mutations_size() == 0) bad = "mutations: empty";
    for (int i = 0; i < patch.mutations_size() && bad.empty(); ++i) {
      if (patch.mutations(i).index_size() == 0) bad = fmt::format("mutations[{}].index: empty", i);
      if (!patch.mutations(i).has_value()) bad = fmt::format("mutations[{}].value: missing", i);
    }
    if (!bad.empty()) {
      fail(400, bad);
    } else {
      // Each mutation gets its own entry in the sent log and its own event, so a patch of three
      // adds three of each. "sent" waiters count these entries, not patches.
      for (const auto& m : patch.mutations()) {
        waproto::Event ev = phone_.ApplyMutation(m);
        sent_.push_back({{"device", d->jid},
                         {"kind", "app_state"},
                         {"collection", patch.type()},
                         {"operation", m.operation() == waproto::SyncActionMutation::REMOVE ? "remove" : "set"},
                         {"index", std::vector<std::string>(m.index().begin(), m.index().end())},
                         {"version", m.version()},
                         {"value", ProtoToJson(m.value())}});
        BroadcastLocked(ev, d->jid);
      }
      reply.mutable_ok();
      log_.Info("app-state patch from device", {{"device", d->jid}, {"mutations", patch.mutations_size()}});
    }
  } else if (f.has_logout()) {
    // Copied because the erase below destroys the device that `d` points to. No reason is stored
    // in `unlinked` here, so a later Hello with this jid normally gets 401.
    std::string jid = d->jid;
    sent_.push_back({{"device", jid}, {"kind", "logout"}});
    std::erase_if(state_.devices, [&](const LinkedDevice& x) { return x.jid == jid; });
    reply.mutable_ok();
    s.device.clear();
    close = true;
    log_.Info("device logged out", {{"device", jid}});
  } else {
    fail(400, "unknown request");
  }
  if (close) {
    CloseAfterLocked(s, reply);
  } else {
    PushLocked(s, reply);
  }
  // Wakes this session's writer for the reply, other writers for events broadcast above, and
  // control waiters watching the sent log or the device count.
  cv_.NotifyAll();
}

// Owns the connection from handshake to end. It starts the writer only after a valid Hello, reads
// until an error or the client's close, then stops and joins the writer before marking the session
// finished.
void Service::ReaderLoop(const std::shared_ptr<Session>& s) {
  // The callback takes mu_ itself, so the handshake has to run without the lock. It hands back a
  // copy of the secret, which stays valid if the device is unlinked meanwhile.
  whatsapp::net::ServiceKeys keys{.key = key_, .secret_of = [this](const std::string& jid) {
                                    base::MutexLock l(mu_);
                                    LinkedDevice* d = FindDeviceLocked(jid);
                                    return d ? std::optional<std::string>(d->secret) : std::nullopt;
                                  }};
  waproto::ClientFrame first;
  base::Error err = s->conn->Accept(keys);
  if (err) {
    // Whoever it was learned nothing: the service said nothing a device
    // could not have computed without its secret.
    log_.Info("handshake failed", {{"conn", s->id}, {"err", err}});
  } else {
    err = s->conn->ReadFrame(first);
  }
  std::thread writer;
  if (!err && !first.has_hello()) err = base::Error::New("first frame is not a Hello");
  if (!err) {
    base::MutexLock l(mu_);
    HandleHelloLocked(*s, first.hello());
    cv_.NotifyAll();
    // Started after the Hello is handled and with mu_ still held, so the writer's first look at
    // the session finds its phase and outbox already settled.
    writer = std::thread([this, s] { WriterLoop(s); });
  }
  bool save = false;
  while (!err) {
    waproto::ClientFrame f;
    err = s->conn->ReadFrame(f);
    if (err) break;
    base::MutexLock l(mu_);
    if (f.has_ack()) {
      AckLocked(*s, f.ack().seq());
    } else if (f.has_hello()) {
      err = base::Error::New("second Hello");
    } else if (f.request_id() != 0) {
      // Only remembered here, because saving does file I/O and mu_ is held. The save runs once the
      // read loop has ended.
      save = save || f.has_logout();
      HandleRequestLocked(*s, f);
    } else {
      err = base::Error::New("frame without request id");
    }
  }
  if (save) SaveIfConfigured();
  {
    base::MutexLock l(mu_);
    // Must precede the join: an idle writer waits on cv_ without a deadline, and this flag is what
    // makes it leave both that wait and the linger.
    s->reader_done = true;
    cv_.NotifyAll();
  }
  if (writer.joinable()) writer.join();
  s->conn->Shutdown();
  base::MutexLock l(mu_);
  if (base::Is(err, base::EndOfInput())) {
    log_.Info("connection closed", {{"conn", s->id}});
  } else {
    log_.Info("connection closed", {{"conn", s->id}, {"err", err}});
  }
  s->phase = Session::Phase::kDone;
  s->device.clear();
  // Set in the thread's last locked section: from here on AcceptLoop may drop the session from the
  // list and join this thread.
  s->finished = true;
  cv_.NotifyAll();
}

// Run by the writer on each pass, so pairing needs no timer thread. A pending pair event is
// handled before a scan, and a scan before rotation, so a code scanned just as it expires still
// links. Returns nothing once the session is not pairing, which lets the writer wait without a
// deadline.
std::optional<Service::Clock::time_point> Service::StepPairingLocked(Session& s, bool& scanned) {
  if (s.phase != Session::Phase::kPairing) return std::nullopt;
  auto now = Clock::now();
  if (s.pair_event) {
    waproto::ServerFrame f;
    *f.mutable_pair_event() = std::move(*s.pair_event);
    s.pair_event.reset();
    std::string kind = f.pair_event().kind();
    // Kinds that do not end pairing are passed on, and the current reference keeps its deadline.
    if (whatsapp::PairingEnds(kind)) {
      CloseAfterLocked(s, f);
      log_.Info("pairing failed", {{"conn", s.id}, {"kind", kind}});
      return std::nullopt;
    }
    PushLocked(s, f);
  }
  // The delay runs from the first code and is not restarted by rotation. `scanned` tells the
  // writer to save after it has released the lock.
  if (s.ShowsCode() && opt_.auto_scan && now >= s.first_shown + *opt_.auto_scan) {
    LinkDeviceLocked(s);
    scanned = true;
  }
  if (!s.scanned.empty()) {
    LinkedDevice* d = FindDeviceLocked(s.scanned);
    if (d == nullptr) {  // unlinked before the client heard of it
      CloseAfterLocked(s, PairEvent("error", "device was unlinked"));
      return std::nullopt;
    }
    waproto::ServerFrame f;
    auto* pe = f.mutable_pair_event();
    pe->set_kind("success");
    pe->set_device_jid(d->jid);
    pe->set_lid(d->lid);
    pe->set_device_secret(d->secret);
    pe->set_push_name(state_.account.push_name);
    pe->set_business_name(state_.account.business_name);
    // Success and Connected share the outbox in this order, so the client holds its jid and secret
    // before the first event of its queue arrives.
    PushLocked(s, f);
    GoOnlineLocked(s, *d);
    return std::nullopt;
  }
  // With the default options the codes last 60 seconds and then five times 20, so "timeout" is
  // sent about 160 seconds after the first one.
  if (s.ref_number == 0 || now >= s.ref_deadline) {
    if (s.ref_number >= opt_.qr_count) {
      CloseAfterLocked(s, PairEvent("timeout"));
      log_.Info("pairing timed out", {{"conn", s.id}});
      return std::nullopt;
    }
    auto ttl = s.ref_number == 0 ? opt_.qr_first : opt_.qr_next;
    ++s.ref_number;
    s.ref = base::Hex(RandomBytes(24));
    // Counted from now, not from the old deadline, so a writer that wakes late still gives the new
    // code its full validity.
    s.ref_deadline = now + ttl;
    if (s.ref_number == 1) s.first_shown = now;
    waproto::ServerFrame f;
    f.mutable_pair_ref()->set_ref(s.ref);
    f.mutable_pair_ref()->set_ttl_ms(std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
    PushLocked(s, f);
    log_.Info("pairing code shown", {{"conn", s.id}, {"number", s.ref_number}, {"valid", ttl}});
    cv_.NotifyAll();
  }
  auto wake = s.ref_deadline;
  if (opt_.auto_scan) wake = std::min(wake, s.first_shown + *opt_.auto_scan);
  return wake;
}

// Sends one frame per pass, chosen under mu_ and written without it. The outbox comes first, then
// an ending, then the device's queue, so replies overtake queued events.
void Service::WriterLoop(const std::shared_ptr<Session>& s) {
  base::Error err;
  bool last = false;
  bool save = false;
  while (!last) {
    std::shared_ptr<const std::string> frame;
    {
      base::MutexLock l(mu_);
      for (;;) {
        // Leaves `frame` null, which ends the loop below with nothing more written and no linger.
        if (s->drop || s->reader_done || stopping_) break;
        bool scanned = false;
        auto wake = StepPairingLocked(*s, scanned);
        save = save || scanned;
        if (!s->outbox.empty()) {
          frame = std::make_shared<const std::string>(std::move(s->outbox.front()));
          s->outbox.pop_front();
          last = s->close_after_outbox && s->outbox.empty();
          break;
        }
        if (s->ending) {
          frame = std::make_shared<const std::string>(std::move(*s->ending));
          s->ending.reset();
          last = true;
          break;
        }
        if (s->phase == Session::Phase::kOnline) {
          if (LinkedDevice* d = FindDeviceLocked(s->device)) {
            // The position is kept as a seq, not an iterator, because acks pop entries between
            // passes. After sending 5 and 6, next_send is 7, and the search finds 7 whether or not
            // the first two are gone.
            auto it = std::lower_bound(d->queue.begin(), d->queue.end(), s->next_send,
                                       [](const QueuedFrame& q, std::uint64_t seq) { return q.seq < seq; });
            if (it != d->queue.end()) {
              // Sharing the bytes keeps them alive if an ack removes the entry during the write.
              // The entry itself stays queued until acknowledged, so a failed write loses nothing.
              frame = it->frame;
              s->next_send = it->seq + 1;
              break;
            }
          }
        }
        if (wake) {
          cv_.WaitUntil(mu_, *wake);
        } else {
          cv_.Wait(mu_);
        }
      }
    }
    // An empty frame is an ending that could not be encoded: it closes without a word.
    if (frame && !frame->empty()) err = s->conn->WriteEncoded(*frame);
    // After the write: a device linked here hears of it before the whole
    // state is written out.
    if (save) {
      SaveIfConfigured();
      save = false;
    }
    if (!frame || err) break;
  }
  if (last && !err) {
    // Half-close so the frames already written reach the client before the
    // connection goes; then wait a little for the client to close its side.
    s->conn->CloseWrite();
    base::MutexLock l(mu_);
    auto until = Clock::now() + kLinger;
    while (!s->reader_done && !stopping_ && Clock::now() < until) cv_.WaitUntil(mu_, until);
  }
  if (err) log_.Debug("write failed", {{"conn", s->id}, {"err", err}});
  // Also wakes the reader if it is still blocked in ReadFrame, so that it can finish and join this
  // thread.
  s->conn->Shutdown();
}

}  // namespace ferrylink::sim
