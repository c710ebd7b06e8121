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

// How long the service has to answer the handshake.
constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(10);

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

}  // namespace

WireClient::WireClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, ClientOptions options)
    : device_(std::move(device)),
      log_(std::move(log)),
      opt_(std::move(options)),
      server_(opt_.server ? base::Result<net::Address>(*opt_.server) : ServerAddressFromEnv()),
      events_(*device_, *log_, opt_, *this) {}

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
  c->event_thread_ = std::thread([self = c] { self->events_.Run(); });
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
  events_.Close();
  // On the event thread the handler that closed the client is still on the
  // stack: the thread ends once it returns.
  if (OnEventThread() || !events_.WaitForDispatch("close")) {
    event_thread_.detach();
    return;
  }
  event_thread_.join();
}

bool WireClient::OnEventThread() const { return events_.OnEventThread(); }

bool WireClient::RefuseFromHandler(std::string_view what) {
  if (!OnEventThread()) return false;
  log_->Errorf("{} called from an event handler; ignored", what);
  return true;
}

void WireClient::AddEventHandler(EventHandler handler) {
  if (RefuseFromHandler("AddEventHandler")) return;
  events_.AddHandler(std::move(handler));
}

void WireClient::RemoveEventHandlers() {
  if (RefuseFromHandler("RemoveEventHandlers")) return;
  events_.RemoveHandlers();
}

base::Error WireClient::Connect() {
  if (!server_) return server_.error();
  base::MutexLock life(lifecycle_mu_);
  {
    base::MutexLock lock(events_.mu_);
    if (running_ && !stop_) return base::Error();
  }
  CollectConnectionThread();
  {
    base::MutexLock lock(events_.mu_);
    running_ = true;
  }
  conn_thread_ = std::thread(&WireClient::RunConnections, this, *server_);
  return base::Error();
}

void WireClient::CollectConnectionThread() {
  // The thread has ended or is ending (stop_ is set): it touches nothing
  // that a new connection or pairing will use once it is joined.
  if (conn_thread_.joinable()) conn_thread_.join();
  base::MutexLock lock(events_.mu_);
  stop_ = false;
}

void WireClient::StopConnection() {
  base::MutexLock life(lifecycle_mu_);
  {
    base::MutexLock lock(events_.mu_);
    stop_ = true;
    // Unhandled events were not acknowledged; the service sends them again.
    // Cleared here, while stop_ keeps Enqueue from adding any: once the
    // lifecycle lock is released a new connection may already queue its own.
    events_.ClearLocked();
    if (conn_) conn_->Shutdown();
    if (handshaking_) handshaking_->Shutdown();
    if (qr_) {
      qr_->Close();
      qr_.reset();
    }
    events_.cv_.NotifyAll();
  }
  CollectConnectionThread();
}

void WireClient::Disconnect() {
  StopConnection();
  // Without the lifecycle lock: a running handler may itself call Disconnect,
  // and cannot wait for itself.
  if (!OnEventThread()) events_.WaitForDispatch("disconnect");
}

bool WireClient::IsConnected() const {
  // Read before the state lock: the device store has a lock of its own.
  bool paired = device_->ID().has_value();
  base::MutexLock lock(events_.mu_);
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
    base::MutexLock lock(events_.mu_);
    if (conn_ && !stop_) return base::Fail(ErrAlreadyConnected());
    ending = !running_ || stop_;
  }
  // A thread waiting to reconnect keeps running and pairs on the new channel.
  if (ending) CollectConnectionThread();
  {
    base::MutexLock lock(events_.mu_);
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
  base::MutexLock lock(events_.mu_);
  if (qr_ != channel) return;  // pairing already ended
  qr_->Close();
  qr_.reset();
  if (running_) {
    stop_ = true;
    if (conn_) conn_->Shutdown();
    if (handshaking_) handshaking_->Shutdown();
    events_.cv_.NotifyAll();
  }
}

void WireClient::SetEmitAppStateEventsOnFullSync(bool emit) { events_.SetEmitFullSync(emit); }

// ---------------------------------------------------------------- requests

base::Error WireClient::Write(net::SecureConn& conn, const waproto::ClientFrame& frame) {
  base::MutexLock lock(write_mu_);
  return conn.WriteFrame(frame);
}

base::Result<waproto::ServerFrame> WireClient::Request(const base::Context& ctx, waproto::ClientFrame frame,
                                                       bool ends_session) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  // A handler's request cannot wait for a reader that waits for the handler.
  const bool from_handler = OnEventThread();
  Pending slot;
  slot.ends_session = ends_session;
  std::shared_ptr<net::SecureConn> conn;
  std::uint64_t id;
  {
    base::MutexLock lock(events_.mu_);
    if (!conn_ || !session_up_) return base::Fail(ErrNotConnected());
    conn = conn_;
    id = ++last_request_;
    pending_[id] = &slot;
    // Wakes a connection thread held by a full queue: with a request
    // waiting it reads on, by the request reserve, since the response may
    // come behind events that only the handlers would drain.
    events_.cv_.NotifyAll();
  }
  frame.set_request_id(id);
  base::Error err = Write(*conn, frame);
  // Registered before waiting and destroyed after the lock below is released.
  base::Context::Registration wake;
  if (!err) {
    wake = ctx.OnDone([this] {
      base::MutexLock lock(events_.mu_);
      events_.cv_.NotifyAll();
    });
  }
  base::MutexLock lock(events_.mu_);
  bool stuck = false;
  while (!err && !slot.done && !ctx.Done()) {
    if (from_handler && events_.ReaderStuckLocked()) {
      stuck = true;
      break;
    }
    events_.cv_.Wait(events_.mu_);
  }
  pending_.erase(id);
  if (err) return base::Fail(base::Error::Wrap("send request", err));
  if (stuck) return base::Fail(ErrEventBacklog());
  if (!slot.done) return base::Fail(ctx.Err());
  return std::move(slot.result);
}

bool WireClient::Deliver(waproto::ServerFrame& frame) {
  base::MutexLock lock(events_.mu_);
  auto it = pending_.find(frame.request_id());
  if (it == pending_.end()) {
    log_->Debugf("response to request {} that nobody waits for", frame.request_id());
    return false;
  }
  Pending& slot = *it->second;
  bool ends = slot.ends_session && frame.has_ok();
  slot.result = std::move(frame);
  slot.done = true;
  events_.cv_.NotifyAll();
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
    if (opt_.on_connecting) opt_.on_connecting(std::nullopt, false);
    bool session_was_up = false;
    Ending end = ServeOnce(addr, session_was_up);
    if (session_was_up) backoff = opt_.min_backoff;
    if (end == Ending::kStop) {
      log_->Infof("connection ended, not reconnecting");
      break;
    }
    base::Duration wait;
    bool stopping;
    {
      base::MutexLock lock(events_.mu_);
      wait = events_.ReconnectWaitLocked(backoff);
      stopping = stop_;
    }
    log_->Infof("connection lost, reconnecting in {}", base::FormatDuration(wait));
    auto until = std::chrono::steady_clock::now() + wait;
    // Outside the lock: the callback may take its time.
    if (opt_.on_connecting && !stopping) opt_.on_connecting(base::Now() + wait, session_was_up);
    base::MutexLock lock(events_.mu_);
    while (!stop_ && events_.cv_.WaitUntil(events_.mu_, until)) {
    }
    if (stop_) break;
    backoff = std::min(backoff * 2, opt_.max_backoff);
  }
  base::MutexLock lock(events_.mu_);
  if (qr_) {
    qr_->Close();
    qr_.reset();
  }
  running_ = false;
  events_.cv_.NotifyAll();
}

WireClient::Ending WireClient::ServeOnce(const net::Address& addr, bool& session_was_up) {
  auto dialed = net::Dial(addr);
  if (!dialed) {
    log_->Warnf("connect: {}", dialed.error().message());
    return Ending::kReconnect;
  }
  auto conn = std::make_shared<net::SecureConn>(std::move(*dialed));
  DeviceInfo dev = device_->Info();
  if (!Handshake(conn, addr, dev)) {
    base::MutexLock lock(events_.mu_);
    return stop_ ? Ending::kStop : Ending::kReconnect;
  }

  Companion companion = CompanionSettings();
  waproto::ClientFrame hello_frame;
  waproto::Hello* hello = hello_frame.mutable_hello();
  if (dev.id) hello->set_device_jid(dev.id->String());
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
    base::MutexLock lock(events_.mu_);
    if (stop_) return Ending::kStop;
    conn_ = conn;
    // The events refused on the last connection come again on this one.
    events_.ForgetRefusalLocked();
  }
  log_->Debugf("connected to {}", addr.String());

  Ending end = ReadLoop(*conn, base::Base64(dev.identity));
  conn->Shutdown();

  {
    base::MutexLock lock(events_.mu_);
    session_was_up = session_up_;
    conn_.reset();
    session_up_ = false;
    for (auto& [id, slot] : pending_) {
      if (slot->done) continue;
      slot->result = base::Fail(base::Error::New("connection closed before the response"));
      slot->done = true;
    }
    events_.cv_.NotifyAll();
    if (stop_) return Ending::kStop;
    // Ended by the service: from now on the thread counts as stopping, so
    // that Connect and GetQRChannel wait for it instead of refusing.
    if (end == Ending::kStop) stop_ = true;
  }
  if (end == Ending::kReconnect && session_was_up) events_.Enqueue(Inbound{.event = events::Disconnected{}});
  return end;
}

bool WireClient::Handshake(const std::shared_ptr<net::SecureConn>& conn, const net::Address& addr,
                           const DeviceInfo& dev) {
  {
    base::MutexLock lock(events_.mu_);
    if (stop_) return false;
    handshaking_ = conn;
  }
  // A listener that accepts and says nothing must not hold the connection
  // thread: the handshake has a deadline of its own.
  base::Error err = conn->SetReadTimeout(kHandshakeTimeout);
  if (!err) {
    err = conn->Handshake({.device_jid = dev.id ? dev.id->String() : std::string(),
                           .secret = dev.secret,
                           .service_key = dev.service_key});
  }
  if (!err) err = conn->SetReadTimeout(base::Duration(0));
  {
    base::MutexLock lock(events_.mu_);
    handshaking_.reset();
    if (stop_) return false;
  }
  if (err) {
    // Nothing about the device was sent: whoever listens there learns its
    // id at most, and nothing it says is believed.
    log_->Warnf("service at {} failed to prove its identity: {}", addr.String(), err.message());
    return false;
  }
  if (dev.id && dev.service_key.empty()) {
    // Paired before keys were pinned: this service proved it knows the
    // device's secret, which only the service that handed it out does.
    // The next connections accept this key only.
    DeviceInfo pinned = device_->Info();
    pinned.service_key = conn->service_key();
    if (pinned.id != dev.id) return true;
    if (auto save = device_->Save(base::Background(), pinned)) {
      log_->Errorf("pin the key of the service at {}: {}", addr.String(), save.message());
    } else {
      log_->Warnf(
          "service at {} proved it knows the device's secret; pinned its key {} (paired before keys were pinned)",
          addr.String(), base::Hex(conn->service_key()));
    }
  }
  return true;
}

WireClient::Ending WireClient::ReadLoop(net::SecureConn& conn, const std::string& identity) {
  for (;;) {
    waproto::ServerFrame frame;
    base::Error err = conn.ReadFrame(frame);
    if (err) {
      bool stopping, refused;
      {
        base::MutexLock lock(events_.mu_);
        stopping = stop_;
        refused = events_.RefusedLocked();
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
        if (!OnPairEvent(frame.pair_event(), conn.service_key())) return Ending::kStop;
        break;
      case waproto::ServerFrame::kConnected: {
        {
          base::MutexLock lock(events_.mu_);
          session_up_ = true;
        }
        log_->Infof("session up");
        events_.Enqueue(Inbound{.event = events::Connected{}});
        break;
      }
      case waproto::ServerFrame::kConnectFailure:
        return OnConnectFailure(frame.connect_failure());
      case waproto::ServerFrame::kEvent: {
        bool ends = EndsSession(frame.event());
        Inbound in{.seq = frame.seq(),
                   .full_sync = frame.event().app_state().full_sync(),
                   .bytes = frame.event().SpaceUsedLong()};
        auto ev = EventFromWire(std::move(*frame.mutable_event()));
        if (ev) {
          // Unlinked before the session came up is unlinked at connect,
          // whatever the frame says.
          if (auto* out = std::get_if<events::LoggedOut>(&*ev)) {
            base::MutexLock lock(events_.mu_);
            out->on_connect = out->on_connect || !session_up_;
          }
          in.event = std::move(*ev);
        } else {
          log_->Warnf("skipping event {}: {}", frame.seq(), ev.error().message());
        }
        events_.Enqueue(std::move(in));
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
  if (ref.ref().size() > kMaxPairRefSize) {
    log_->Warnf("skipping a pairing reference of {} bytes (the longest taken is {})", ref.ref().size(),
                kMaxPairRefSize);
    return;
  }
  QRItem item{.kind = kQRCode, .code = ref.ref() + "," + identity, .timeout = std::chrono::milliseconds(ref.ttl_ms())};
  base::MutexLock lock(events_.mu_);
  if (!qr_) {
    log_->Debugf("pairing reference without a QR channel");
    return;
  }
  qr_->Push(std::move(item));
}

bool WireClient::OnPairEvent(const waproto::PairEvent& ev, const std::string& service_key) {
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
      info.service_key = service_key;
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
  base::MutexLock lock(events_.mu_);
  if (qr_) {
    qr_->Push(std::move(item));
    if (final) qr_.reset();
  }
  return goes_on;
}

WireClient::Ending WireClient::OnConnectFailure(const waproto::ConnectFailure& failure) {
  log_->Warnf("connection refused: {} {}", failure.reason(), failure.message());
  if (IsLoggedOutReason(failure.reason())) {
    events_.Enqueue(Inbound{.event = events::LoggedOut{.on_connect = true, .reason = failure.reason()}});
    return Ending::kStop;
  }
  if (failure.reason() == kClientOutdatedReason) {
    events_.Enqueue(Inbound{.event = events::ClientOutdated{}});
    return Ending::kStop;
  }
  events_.Enqueue(Inbound{.event = events::ConnectFailure{failure.reason(), failure.message()}});
  return Ending::kReconnect;
}

void WireClient::SendAck(std::uint64_t seq) {
  std::shared_ptr<net::SecureConn> conn;
  {
    base::MutexLock lock(events_.mu_);
    if (!session_up_) return;
    conn = conn_;
  }
  waproto::ClientFrame frame;
  frame.mutable_ack()->set_seq(seq);
  if (auto err = Write(*conn, frame)) log_->Debugf("acknowledge {}: {}", seq, err.message());
}

}  // namespace ferrylink::whatsapp
