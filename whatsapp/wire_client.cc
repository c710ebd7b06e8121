#include "whatsapp/wire_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/encoding.h"
#include "whatsapp/companion.h"
#include "whatsapp/message.h"
#include "whatsapp/store_updates.h"
#include "whatsapp/wire_event.h"

namespace ferrylink::whatsapp {

namespace {

// Events waiting for the handlers. When the queue is full (this many
// events, or this many bytes of them as they came on the wire) and no
// request waits for its response, the connection thread stops reading, so a
// fast service cannot fill memory: a history chunk is up to a few hundred
// kilobytes on the wire and several times that once parsed, so the byte
// bound is the one that holds during a history sync. It still leaves a few
// chunks read ahead of the one being stored.
constexpr std::size_t kMaxQueued = 256;
constexpr std::size_t kMaxQueuedBytes = 2 << 20;
// With a sync before acknowledging: the most events handled between two
// syncs while more keep coming.
constexpr std::size_t kMaxEventsPerSync = 256;
// The longest run of contact changes whose stores are written together.
constexpr std::size_t kMaxContactRun = 256;

// A refusal with one of these codes means the device is no longer linked:
// the codes a device can be unlinked with, except 405, which a refusal uses
// for an outdated client. wa-sim tells an unlinked device with a logged-out
// event instead; a refusal is read this way too so that no unlinked device
// retries for ever.
bool IsLoggedOutReason(int reason) {
  switch (reason) {
    case 401:
    case 402:
    case 403:
    case 406:
    case 409:
    case 413:
    case 414:
      return true;
    default:
      return false;
  }
}
constexpr int kClientOutdatedReason = 405;

// Events after which the service closes for good.
bool EndsSession(const waproto::Event& ev) {
  return ev.has_logged_out() || ev.has_temporary_ban() || ev.has_stream_replaced() || ev.has_client_outdated();
}

base::Error ResponseError(const waproto::ServerFrame& frame) {
  if (frame.has_error()) {
    return base::Error::New("service refused the request: " + std::to_string(frame.error().code()) + " " +
                            frame.error().text());
  }
  return base::Error::New("unexpected response from the service");
}

// The client whose event thread this is; null on every other thread.
thread_local const WireClient* tls_event_thread_of = nullptr;

}  // namespace

WireClient::WireClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, ClientOptions options)
    : device_(std::move(device)),
      log_(std::move(log)),
      opt_(std::move(options)),
      server_(opt_.server ? base::Result<net::Address>(*opt_.server) : ServerAddressFromEnv()),
      handlers_(std::make_shared<const HandlerList>()) {}

std::shared_ptr<WireClient> WireClient::Start(std::shared_ptr<Device> device, std::shared_ptr<Logger> log,
                                              ClientOptions options) {
  if (!options.defer_syncs || !options.sync_before_ack) {
    // Both or neither.
    options.defer_syncs = nullptr;
    options.sync_before_ack = nullptr;
  }
  std::shared_ptr<WireClient> c(new WireClient(std::move(device), std::move(log), std::move(options)));
  // The thread's share keeps the client alive for as long as it runs, also
  // after Close let it go.
  c->event_thread_ = std::thread([self = c] { self->RunEvents(); });
  return c;
}

WireClient::~WireClient() = default;

void WireClient::Close() {
  {
    // No pairing token callback may run once the client is going.
    base::MutexLock lock(lifecycle_mu_);
    qr_token_ = base::Context::Registration();
  }
  StopConnection();
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    cv_.NotifyAll();
  }
  // On the event thread the handler that closed the client is still on the
  // stack: the thread ends once it returns.
  if (OnEventThread() || !WaitForDispatch("close")) {
    event_thread_.detach();
    return;
  }
  event_thread_.join();
}

bool WireClient::OnEventThread() const { return tls_event_thread_of == this; }

bool WireClient::RefuseFromHandler(std::string_view what) {
  if (!OnEventThread()) return false;
  log_->Errorf("{} called from an event handler; ignored", what);
  return true;
}

void WireClient::AddEventHandler(EventHandler handler) {
  if (RefuseFromHandler("AddEventHandler")) return;
  base::MutexLock lock(handlers_mu_);
  auto list = std::make_shared<HandlerList>(*handlers_);
  list->push_back(std::move(handler));
  handlers_ = std::move(list);
}

void WireClient::RemoveEventHandlers() {
  if (RefuseFromHandler("RemoveEventHandlers")) return;
  std::shared_ptr<const HandlerList> old;
  {
    base::MutexLock lock(handlers_mu_);
    old = std::exchange(handlers_, std::make_shared<const HandlerList>());
    ++removals_;
  }
  WaitForDispatch("remove event handlers");
  // `old` is released here, or by the event thread's snapshot if a handler
  // still runs.
}

bool WireClient::WaitForDispatch(std::string_view what) {
  base::MutexLock lock(mu_);
  if (!dispatching_) return true;
  // Only the item being dispatched now: later ones see what the caller changed.
  const std::uint64_t target = dispatched_ + 1;
  std::optional<std::chrono::steady_clock::time_point> until;
  while (dispatched_ < target) {
    if (!in_handlers_) {
      // The library's own work on the event (store updates, the
      // acknowledgement) ends by itself, and the device must not be left to
      // a thread nobody waits for.
      cv_.Wait(mu_);
      continue;
    }
    // The bound counts from when the handlers run.
    if (!until) until = std::chrono::steady_clock::now() + opt_.handler_wait;
    if (!cv_.WaitUntil(mu_, *until) && dispatched_ < target && in_handlers_) {
      log_->Errorf("{}: an event handler is still running after {}; not waiting for it", what,
                   base::FormatDuration(opt_.handler_wait));
      return false;
    }
  }
  return true;
}

base::Error WireClient::Connect() {
  if (!server_) return server_.error();
  base::MutexLock life(lifecycle_mu_);
  {
    base::MutexLock lock(mu_);
    if (running_ && !stop_) return base::Error();
  }
  CollectConnectionThread();
  {
    base::MutexLock lock(mu_);
    running_ = true;
  }
  conn_thread_ = std::thread(&WireClient::RunConnections, this, *server_);
  return base::Error();
}

void WireClient::CollectConnectionThread() {
  // The thread has ended or is ending (stop_ is set): it touches nothing
  // that a new connection or pairing will use once it is joined.
  if (conn_thread_.joinable()) conn_thread_.join();
  base::MutexLock lock(mu_);
  stop_ = false;
}

void WireClient::StopConnection() {
  base::MutexLock life(lifecycle_mu_);
  {
    base::MutexLock lock(mu_);
    stop_ = true;
    // Unhandled events were not acknowledged; the service sends them again.
    // Cleared here, while stop_ keeps Enqueue from adding any: once the
    // lifecycle lock is released a new connection may already queue its own.
    queue_.clear();
    queued_bytes_ = 0;
    if (conn_) conn_->Shutdown();
    if (qr_) {
      qr_->Close();
      qr_.reset();
    }
    cv_.NotifyAll();
  }
  CollectConnectionThread();
}

void WireClient::Disconnect() {
  StopConnection();
  // Without the lifecycle lock: a running handler may itself call Disconnect,
  // and cannot wait for itself.
  if (!OnEventThread()) WaitForDispatch("disconnect");
}

bool WireClient::IsConnected() const {
  // Read before mu_: the device store has a lock of its own.
  bool paired = device_->ID().has_value();
  base::MutexLock lock(mu_);
  // A paired device is connected once the service has accepted its session.
  // Before that every request fails with ErrNotConnected, so a caller that
  // waits for the connection in order to send one (a logout) must not be
  // let through by the bare socket.
  return conn_ != nullptr && (session_up_ || !paired);
}

base::Result<std::shared_ptr<QRChannel>> WireClient::GetQRChannel(const base::Context& ctx) {
  if (device_->ID()) return base::Fail(ErrAlreadyLoggedIn());
  base::MutexLock life(lifecycle_mu_);
  auto channel = std::make_shared<QRChannel>();
  bool ending;
  {
    base::MutexLock lock(mu_);
    if (conn_ && !stop_) return base::Fail(ErrAlreadyConnected());
    ending = !running_ || stop_;
  }
  // A thread waiting to reconnect keeps running and pairs on the new channel.
  if (ending) CollectConnectionThread();
  {
    base::MutexLock lock(mu_);
    if (qr_) qr_->Close();
    qr_ = channel;
  }
  std::weak_ptr<QRChannel> weak = channel;
  qr_token_ = ctx.OnDone([this, weak] {
    if (auto ch = weak.lock()) OnQRTokenDone(ch);
  });
  return channel;
}

void WireClient::OnQRTokenDone(const std::shared_ptr<QRChannel>& channel) {
  // Runs on the thread that ended the token: it must not block, so the
  // connection thread is told to stop and ends by itself.
  base::MutexLock lock(mu_);
  if (qr_ != channel) return;  // pairing already ended
  qr_->Close();
  qr_.reset();
  if (running_) {
    stop_ = true;
    if (conn_) conn_->Shutdown();
    cv_.NotifyAll();
  }
}

void WireClient::SetEmitAppStateEventsOnFullSync(bool emit) {
  base::MutexLock lock(mu_);
  emit_full_sync_ = emit;
}

// ---------------------------------------------------------------- requests

base::Error WireClient::Write(net::Conn& conn, const waproto::ClientFrame& frame) {
  base::MutexLock lock(write_mu_);
  return conn.WriteFrame(frame);
}

base::Result<waproto::ServerFrame> WireClient::Request(const base::Context& ctx, waproto::ClientFrame frame,
                                                       bool ends_session) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  Pending slot;
  slot.ends_session = ends_session;
  std::shared_ptr<net::Conn> conn;
  std::uint64_t id;
  {
    base::MutexLock lock(mu_);
    if (!conn_ || !session_up_) return base::Fail(ErrNotConnected());
    conn = conn_;
    id = ++last_request_;
    pending_[id] = &slot;
    // Wakes a connection thread held by a full queue: the response may come
    // behind events that only the handlers would drain.
    cv_.NotifyAll();
  }
  frame.set_request_id(id);
  base::Error err = Write(*conn, frame);
  // Registered before waiting and destroyed after the lock below is released.
  base::Context::Registration wake;
  if (!err) {
    wake = ctx.OnDone([this] {
      base::MutexLock lock(mu_);
      cv_.NotifyAll();
    });
  }
  base::MutexLock lock(mu_);
  while (!err && !slot.done && !ctx.Done()) cv_.Wait(mu_);
  pending_.erase(id);
  if (err) return base::Fail(base::Error::Wrap("send request", err));
  if (!slot.done) return base::Fail(ctx.Err());
  return std::move(slot.result);
}

bool WireClient::Deliver(waproto::ServerFrame& frame) {
  base::MutexLock lock(mu_);
  auto it = pending_.find(frame.request_id());
  if (it == pending_.end()) {
    log_->Debugf("response to request {} that nobody waits for", frame.request_id());
    return false;
  }
  Pending& slot = *it->second;
  bool ends = slot.ends_session && frame.has_ok();
  slot.result = std::move(frame);
  slot.done = true;
  cv_.NotifyAll();
  return ends;
}

base::Error WireClient::Logout(const base::Context& ctx) {
  if (!device_->ID()) return ErrNotLoggedIn();
  waproto::ClientFrame frame;
  frame.mutable_logout();
  auto resp = Request(ctx, std::move(frame), /*ends_session=*/true);
  if (!resp) return base::Error::Wrap("logout", resp.error());
  if (!resp->has_ok()) return base::Error::Wrap("logout", ResponseError(*resp));
  Disconnect();
  if (auto err = device_->Delete(ctx)) return base::Error::Wrap("delete device", err);
  log_->Infof("logged out");
  return base::Error();
}

base::Result<SendResponse> WireClient::SendMessage(const base::Context& ctx, const JID& chat,
                                                   const waproto::Message& content) {
  waproto::ClientFrame frame;
  waproto::SendMessageRequest* req = frame.mutable_send_message();
  req->set_to(chat.String());
  *req->mutable_message() = content;
  auto resp = Request(ctx, std::move(frame));
  if (!resp) return base::Fail(base::Error::Wrap("send message", resp.error()));
  if (!resp->has_send_message()) return base::Fail(base::Error::Wrap("send message", ResponseError(*resp)));
  return SendResponse{resp->send_message().id(), base::FromUnixMillis(resp->send_message().server_timestamp_ms())};
}

base::Result<events::Message> WireClient::ParseWebMessage(const JID& chat, const waproto::WebMessageInfo& record) {
  return whatsapp::ParseWebMessage(chat, record, device_->ID());
}

base::Result<GroupInfo> WireClient::GetGroupInfo(const base::Context& ctx, const JID& group) {
  waproto::ClientFrame frame;
  frame.mutable_group_info()->set_jid(group.String());
  auto resp = Request(ctx, std::move(frame));
  if (!resp) return base::Fail(base::Error::Wrap("group info", resp.error()));
  if (!resp->has_group_info()) return base::Fail(base::Error::Wrap("group info", ResponseError(*resp)));
  const waproto::GroupInfoResponse& g = resp->group_info();
  GroupInfo info{.jid = group, .name = g.name()};
  for (const std::string& p : g.participants()) {
    if (auto jid = ParseJID(p)) info.participants.push_back(*jid);
  }
  return info;
}

base::Error WireClient::SendAppState(const base::Context& ctx, const waproto::AppStatePatch& patch) {
  waproto::ClientFrame frame;
  *frame.mutable_app_state_patch() = patch;
  auto resp = Request(ctx, std::move(frame));
  if (!resp) return base::Error::Wrap("send app state", resp.error());
  if (!resp->has_ok()) return base::Error::Wrap("send app state", ResponseError(*resp));
  return base::Error();
}

// ---------------------------------------------------------------- connection thread

void WireClient::RunConnections(net::Address addr) {
  base::Duration backoff = opt_.min_backoff;
  for (;;) {
    bool session_was_up = false;
    Ending end = ServeOnce(addr, session_was_up);
    if (session_was_up) backoff = opt_.min_backoff;
    if (end == Ending::kStop) {
      log_->Infof("connection ended, not reconnecting");
      break;
    }
    base::MutexLock lock(mu_);
    // A connection closed over a refused event waits out the refusals'
    // backoff, which a session that came up does not reset.
    base::Duration wait = refused_ ? std::max(backoff, refused_backoff_) : backoff;
    log_->Infof("connection lost, reconnecting in {}", base::FormatDuration(wait));
    auto until = std::chrono::steady_clock::now() + wait;
    while (!stop_ && cv_.WaitUntil(mu_, until)) {
    }
    if (stop_) break;
    backoff = std::min(backoff * 2, opt_.max_backoff);
  }
  base::MutexLock lock(mu_);
  if (qr_) {
    qr_->Close();
    qr_.reset();
  }
  running_ = false;
  cv_.NotifyAll();
}

WireClient::Ending WireClient::ServeOnce(const net::Address& addr, bool& session_was_up) {
  auto dialed = net::Dial(addr);
  if (!dialed) {
    log_->Warnf("connect: {}", dialed.error().message());
    return Ending::kReconnect;
  }
  std::shared_ptr<net::Conn> conn = std::move(*dialed);

  DeviceInfo dev = device_->Info();
  Companion companion = CompanionSettings();
  waproto::ClientFrame hello_frame;
  waproto::Hello* hello = hello_frame.mutable_hello();
  if (dev.id) {
    hello->set_device_jid(dev.id->String());
    hello->set_device_secret(dev.secret);
  }
  hello->set_os_name(companion.os_name);
  hello->set_os_version_primary(companion.os_version.primary);
  hello->set_os_version_secondary(companion.os_version.secondary);
  hello->set_os_version_tertiary(companion.os_version.tertiary);
  hello->set_require_full_sync(companion.full_history);
  hello->set_identity_public_key(dev.identity);
  if (auto err = Write(*conn, hello_frame)) {
    log_->Warnf("send hello: {}", err.message());
    return Ending::kReconnect;
  }
  {
    base::MutexLock lock(mu_);
    if (stop_) return Ending::kStop;
    conn_ = conn;
    // The events refused on the last connection come again on this one.
    refused_ = false;
  }
  log_->Debugf("connected to {}", addr.String());

  Ending end = ReadLoop(*conn, base::Base64(dev.identity));
  conn->Shutdown();

  {
    base::MutexLock lock(mu_);
    session_was_up = session_up_;
    conn_.reset();
    session_up_ = false;
    for (auto& [id, slot] : pending_) {
      if (slot->done) continue;
      slot->result = base::Fail(base::Error::New("connection closed before the response"));
      slot->done = true;
    }
    cv_.NotifyAll();
    if (stop_) return Ending::kStop;
    // Ended by the service: from now on the thread counts as stopping, so
    // that Connect and GetQRChannel wait for it instead of refusing.
    if (end == Ending::kStop) stop_ = true;
  }
  if (end == Ending::kReconnect && session_was_up) Enqueue(Inbound{.event = events::Disconnected{}});
  return end;
}

WireClient::Ending WireClient::ReadLoop(net::Conn& conn, const std::string& identity) {
  for (;;) {
    waproto::ServerFrame frame;
    base::Error err = conn.ReadFrame(frame);
    if (err) {
      bool stopping, refused;
      {
        base::MutexLock lock(mu_);
        stopping = stop_;
        refused = refused_;
      }
      if (stopping) return Ending::kStop;
      if (refused) return Ending::kReconnect;  // closed by the event thread, which said why
      if (base::Is(err, base::EndOfInput())) {
        log_->Infof("connection closed by the service");
      } else {
        log_->Errorf("read frame: {}; closing the connection", err.message());
      }
      return Ending::kReconnect;
    }
    if (frame.request_id() != 0) {
      if (Deliver(frame)) return Ending::kStop;
      continue;
    }
    switch (frame.body_case()) {
      case waproto::ServerFrame::kPairRef:
        OnPairRef(frame.pair_ref(), identity);
        break;
      case waproto::ServerFrame::kPairEvent:
        if (!OnPairEvent(frame.pair_event())) return Ending::kStop;
        break;
      case waproto::ServerFrame::kConnected: {
        {
          base::MutexLock lock(mu_);
          session_up_ = true;
        }
        log_->Infof("session up");
        Enqueue(Inbound{.event = events::Connected{}});
        break;
      }
      case waproto::ServerFrame::kConnectFailure:
        return OnConnectFailure(frame.connect_failure());
      case waproto::ServerFrame::kEvent: {
        bool ends = EndsSession(frame.event());
        Inbound in{.seq = frame.seq(),
                   .full_sync = frame.event().app_state().full_sync(),
                   .bytes = frame.event().ByteSizeLong()};
        auto ev = EventFromWire(std::move(*frame.mutable_event()));
        if (ev) {
          // Unlinked before the session came up is unlinked at connect,
          // whatever the frame says.
          if (auto* out = std::get_if<events::LoggedOut>(&*ev)) {
            base::MutexLock lock(mu_);
            out->on_connect = out->on_connect || !session_up_;
          }
          in.event = std::move(*ev);
        } else {
          log_->Warnf("skipping event {}: {}", frame.seq(), ev.error().message());
        }
        Enqueue(std::move(in));
        if (ends) return Ending::kStop;
        break;
      }
      default:
        log_->Debugf("ignoring frame of kind {}", static_cast<int>(frame.body_case()));
        break;
    }
  }
}

void WireClient::OnPairRef(const waproto::PairRef& ref, const std::string& identity) {
  QRItem item{.kind = kQRCode, .code = ref.ref() + "," + identity, .timeout = std::chrono::milliseconds(ref.ttl_ms())};
  base::MutexLock lock(mu_);
  if (!qr_) {
    log_->Debugf("pairing reference without a QR channel");
    return;
  }
  qr_->Push(std::move(item));
}

bool WireClient::OnPairEvent(const waproto::PairEvent& ev) {
  QRItem item{.kind = ev.kind()};
  if (ev.kind() == kQRSuccess) {
    DeviceInfo info = device_->Info();
    auto id = ParseJID(ev.device_jid());
    base::Result<JID> lid = ev.lid().empty() ? base::Result<JID>(JID{}) : ParseJID(ev.lid());
    base::Error err = !id ? id.error() : !lid ? lid.error() : base::Error();
    if (!err) {
      info.id = *id;
      info.lid = lid->ToNonAD();
      info.secret = ev.device_secret();
      info.push_name = ev.push_name();
      info.business_name = ev.business_name();
      err = device_->Save(base::Background(), info);
    }
    if (err) {
      log_->Errorf("pairing succeeded but the device cannot be stored: {}", err.message());
      item = QRItem{.kind = kQRError, .error = base::Error::Wrap("store device", err)};
    } else {
      log_->Infof("paired as {}", id->String());
    }
  } else if (ev.kind() == kQRError && !ev.error().empty()) {
    item.error = base::Error::New(ev.error());
  }
  // Pairing ends with every final item; the connection only goes on after a success.
  bool final = item.IsFinal();
  bool goes_on = !final || item.kind == kQRSuccess;
  base::MutexLock lock(mu_);
  if (qr_) {
    qr_->Push(std::move(item));
    if (final) qr_.reset();
  }
  return goes_on;
}

WireClient::Ending WireClient::OnConnectFailure(const waproto::ConnectFailure& failure) {
  log_->Warnf("connection refused: {} {}", failure.reason(), failure.message());
  if (IsLoggedOutReason(failure.reason())) {
    Enqueue(Inbound{.event = events::LoggedOut{.on_connect = true, .reason = failure.reason()}});
    return Ending::kStop;
  }
  if (failure.reason() == kClientOutdatedReason) {
    Enqueue(Inbound{.event = events::ClientOutdated{}});
    return Ending::kStop;
  }
  Enqueue(Inbound{.event = events::ConnectFailure{failure.reason(), failure.message()}});
  return Ending::kReconnect;
}

void WireClient::Enqueue(Inbound in) {
  base::MutexLock lock(mu_);
  // A waiting request keeps the thread reading: its response may come after
  // any number of events, and a handler may itself be the one waiting. The
  // queue then grows past the bound only for as long as the request lasts.
  while ((queue_.size() >= kMaxQueued || queued_bytes_ >= kMaxQueuedBytes) && pending_.empty() && !stop_ && !closing_) {
    cv_.Wait(mu_);
  }
  if (stop_ || closing_) return;
  // After a refusal the connection's later events come again on the next one.
  if (refused_ && in.seq != 0) return;
  queued_bytes_ += in.bytes;
  queue_.push_back(std::move(in));
  cv_.NotifyAll();
}

// ---------------------------------------------------------------- event thread

void WireClient::RunEvents() {
  tls_event_thread_of = this;
  // The events taken at once: one, or a run of contact changes that were
  // already queued, whose stores are written together (two transactions
  // for the run instead of two for each change). Each is then raised on its
  // own, in order.
  std::vector<std::pair<Inbound, bool>> taken;  // the event, whether to raise it
  std::vector<const events::Contact*> contacts;
  for (;;) {
    taken.clear();
    contacts.clear();
    bool idle = false;
    {
      base::MutexLock lock(mu_);
      // With a sync before acknowledging, the events handled since the last
      // sync are made durable and acknowledged once the queue runs dry,
      // before the thread waits.
      idle = queue_.empty() && unsynced_ > 0 && !closing_;
      if (!idle) {
        while (queue_.empty() && !closing_) cv_.Wait(mu_);
        if (closing_) return;
        do {
          Inbound in = std::move(queue_.front());
          queue_.pop_front();
          queued_bytes_ -= in.bytes;
          bool raise = !in.full_sync || emit_full_sync_;
          taken.emplace_back(std::move(in), raise);
        } while (IsNewContact(taken.front().first) && !queue_.empty() && IsNewContact(queue_.front()) &&
                 taken.size() < kMaxContactRun);
        dispatching_ = true;
        cv_.NotifyAll();
      }
    }
    if (idle) {
      SyncAndAcknowledge();
      continue;
    }
    base::Error refused;
    Refuser by = Refuser::kStores;
    if (taken.size() > 1) {
      for (const auto& [in, raise] : taken) contacts.push_back(&std::get<events::Contact>(*in.event));
      refused = UpdateStoresFromContacts(*device_, contacts);
    }
    for (std::size_t i = 0; i < taken.size() && !refused; ++i) {
      const auto& [in, raise] = taken[i];
      refused = Handle(in, raise, /*stored=*/taken.size() > 1, by);
    }
    {
      base::MutexLock lock(mu_);
      dispatching_ = false;
      ++dispatched_;
      cv_.NotifyAll();
    }
    if (refused) {
      Refuse(refused, by);
    } else if (unsynced_ >= kMaxEventsPerSync) {
      SyncAndAcknowledge();
    }
  }
}

void WireClient::SyncAndAcknowledge() {
  std::size_t events = std::exchange(unsynced_, 0);
  if (base::Error err = opt_.sync_before_ack()) {
    Refuse(base::Error::Wrap(fmt::format("sync before acknowledging {} events", events), err), Refuser::kSync);
    return;
  }
  if (unacked_ != 0) Acknowledge(std::exchange(unacked_, 0));
}

void WireClient::Refuse(const base::Error& err, Refuser by) {
  if (by == Refuser::kStores && opt_.on_refused) opt_.on_refused(err);
  // What was handled before the refused event is kept: made durable and
  // acknowledged, so that it does not come again.
  if (opt_.sync_before_ack && std::exchange(unsynced_, 0) > 0) {
    if (base::Error sync = opt_.sync_before_ack()) {
      log_->Errorf("sync before acknowledging the events before a refused one: {}", sync.message());
    } else if (unacked_ != 0) {
      Acknowledge(unacked_);
    }
  }
  unacked_ = 0;
  // Every event after the newest durable one comes again and is handled
  // again; a repeat of a durable one is only acknowledged.
  last_seq_ = durable_seq_;
  refusing_ = true;
  base::Duration wait;
  {
    base::MutexLock lock(mu_);
    refused_backoff_ = refused_backoff_ == base::Duration::zero()
                           ? opt_.min_backoff
                           : std::min(refused_backoff_ * 2, std::max(opt_.min_backoff, opt_.max_refused_backoff));
    wait = refused_backoff_;
    refused_ = true;
    // Events without a number (connection changes) stay: they come only once.
    std::size_t dropped = 0;
    std::erase_if(queue_, [&dropped](const Inbound& in) {
      if (in.seq == 0) return false;
      dropped += in.bytes;
      return true;
    });
    queued_bytes_ -= dropped;
    if (conn_) conn_->Shutdown();
    cv_.NotifyAll();
  }
  if (base::Is(err, base::Canceled())) {
    // The program is closing: not a failure worth a record of its own.
    log_->Debugf("event refused while closing: {}", err.message());
    return;
  }
  log_->Errorf("event refused, not acknowledged: {}; reconnecting in {} to receive it again", err.message(),
               base::FormatDuration(wait));
}

bool WireClient::IsNewContact(const Inbound& in) const {
  return in.event && std::holds_alternative<events::Contact>(*in.event) && (in.seq == 0 || in.seq > last_seq_);
}

base::Error WireClient::Handle(const Inbound& in, bool raise, bool stored, Refuser& by) {
  if (opt_.sync_before_ack) {
    if (unsynced_++ == 0) opt_.defer_syncs();
  }
  // A repeat of an event handled on an earlier connection: only acknowledged.
  if (in.seq != 0 && in.seq <= last_seq_) {
    AcknowledgeHandled(in.seq);
    return {};
  }
  if (in.event && !stored) {
    // The stores first, so that handlers find what this event taught.
    if (base::Error err = UpdateStores(*device_, *in.event)) {
      by = Refuser::kStores;
      if (in.seq != 0) return err;
      // Nothing to receive again: the handlers still learn of it.
      log_->Errorf("{}", err.message());
    }
  }
  if (in.event && raise) {
    if (base::Error err = RaiseToHandlers(*in.event)) {
      by = Refuser::kHandler;
      if (in.seq != 0) return err;
      log_->Errorf("event handler failed: {}", err.message());
    }
  }
  if (in.seq != 0) {
    last_seq_ = in.seq;
    AcknowledgeHandled(in.seq);
    if (refusing_) {
      // Stored after refusals: the next refusal waits the shortest time again.
      refusing_ = false;
      base::MutexLock lock(mu_);
      refused_backoff_ = base::Duration::zero();
    }
  }
  return {};
}

void WireClient::AcknowledgeHandled(std::uint64_t seq) {
  if (!opt_.sync_before_ack) {
    Acknowledge(seq);
    return;
  }
  // Acknowledgements are cumulative: the newest covers every earlier one.
  unacked_ = std::max(unacked_, seq);
}

base::Error WireClient::RaiseToHandlers(const Event& ev) {
  std::shared_ptr<const HandlerList> list;
  std::uint64_t removals;
  {
    base::MutexLock lock(handlers_mu_);
    list = handlers_;
    removals = removals_;
  }
  {
    base::MutexLock lock(mu_);
    in_handlers_ = true;
    cv_.NotifyAll();  // a waiter's bound starts now
  }
  base::Error refused;
  for (const EventHandler& handler : *list) {
    // Stop when the handlers were removed or the client closed meanwhile,
    // possibly by the handler that just returned.
    {
      base::MutexLock lock(handlers_mu_);
      if (removals_ != removals) break;
    }
    {
      base::MutexLock lock(mu_);
      if (closing_) break;
    }
    // A refusal ends the event: it comes again, to every handler.
    if ((refused = handler(ev))) break;
  }
  base::MutexLock lock(mu_);
  in_handlers_ = false;
  return refused;
}

void WireClient::Acknowledge(std::uint64_t seq) {
  // Durable whether or not the acknowledgement gets through: a repeat is
  // then only acknowledged.
  durable_seq_ = std::max(durable_seq_, seq);
  std::shared_ptr<net::Conn> conn;
  {
    base::MutexLock lock(mu_);
    if (!session_up_) return;
    conn = conn_;
  }
  waproto::ClientFrame frame;
  frame.mutable_ack()->set_seq(seq);
  if (auto err = Write(*conn, frame)) log_->Debugf("acknowledge {}: {}", seq, err.message());
}

}  // namespace ferrylink::whatsapp
