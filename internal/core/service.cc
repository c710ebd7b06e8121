// Construction, the session lifecycle, status and the shared gates.
#include "internal/core/service.h"

#include <algorithm>

#include "internal/protocol/error.h"

namespace ferrylink::core {

using protocol::Errorf;

// Builds the service, runs its session from start to close, and answers status requests. Session
// methods fetch the borrowed network pointer through network(), check its login state and then
// act; results reach the host through emit and setConnection. The lock mu_ guards the network
// pointer and the pairing flag, connMu_ guards the connection state, and neither is held here
// across a store or network call. Attach has to come before Start, Login or Logout, which
// otherwise fail with an internal error.
std::shared_ptr<Service> Service::New(std::shared_ptr<store::Store> store, Sink sink, bool readOnly,
                                      logging::Logger log, std::function<base::Instant()> now,
                                      std::optional<base::TimeZone> loc, bool historyChats) {
  // emit calls the sink without testing it, and calling an empty std::function throws, so a
  // do-nothing sink stands in.
  if (!sink) sink = [](std::string_view, const protocol::Payload&) {};
  if (!now) now = base::Now;
  return std::shared_ptr<Service>(new Service(std::move(store), std::move(sink), readOnly, std::move(log),
                                              std::move(now), loc.value_or(base::TimeZone::Local()), historyChats));
}

Service::Service(std::shared_ptr<store::Store> store, Sink sink, bool readOnly, logging::Logger log,
                 std::function<base::Instant()> now, base::TimeZone loc, bool historyChats)
    : storeOwner_(std::move(store)),
      store_(*storeOwner_),
      sink_(std::move(sink)),
      readOnly_(readOnly),
      historyChats_(historyChats),
      log_(std::move(log)),
      now_(std::move(now)),
      loc_(loc),
      pending_(std::make_shared<Tasks>()) {
  // The root is the background context, not a request's, so work under baseCtx_ ends only through
  // cancel_.
  auto root = base::WithCancel(base::Background());
  baseCtx_ = root.ctx;
  cancel_ = std::move(root.cancel);
}

// No look-up is running here: each holds the service.
Service::~Service() {
  // Unlike Close, this leaves net_ alone: the network is borrowed and need only live until Close
  // has returned.
  cancel_();
  endWatch();
  stopMuteEnds();
}

void Service::Attach(Network* net) {
  base::MutexLock lock(mu_);
  net_ = net;
}

Network* Service::attached() {
  // The lock covers only the pointer read; callers use the network after it is released.
  base::MutexLock lock(mu_);
  return net_;
}

base::Result<Network*> Service::network() {
  Network* net = attached();
  if (net == nullptr) return base::Fail(Errorf(protocol::kCodeInternal, "{}", protocol::kMsgNetworkNotAttached));
  return net;
}

void Service::setPairing(bool on) {
  base::MutexLock lock(mu_);
  pairing_ = on;
}

void Service::WatchStoredMuteEnds(const base::Context& ctx) {
  if (auto ends = store_.MuteEnds(ctx)) {
    for (const auto& [chat, until] : *ends) watchMuteEnd(chat, until);
  } else {
    log_.Error("read mute ends", {{"err", ends.error()}});
  }
}

base::Error Service::Start(const base::Context& ctx) {
  auto net = network();
  if (!net) return net.error();
  if ((*net)->IsLoggedIn()) {
    // The first attempt is the state the helper starts in, not a change:
    // the first lines a host reads stay those of the outcome.
    {
      // The inner scope frees connMu_ before Connect, since the adapter's reports take the same
      // lock.
      base::MutexLock lock(connMu_);
      setConnection(protocol::ConnectionEvent{std::string(protocol::kStateConnecting)}, /*quiet=*/true);
    }
    base::Error err = (*net)->Connect(ctx);
    if (err) {
      // No attempt runs, so none will fail: serve reports this one error.
      base::MutexLock lock(connMu_);
      setConnection(stoppedBy(protocol::kCodeInternal), /*quiet=*/true);
    }
    return err;
  }
  log_.Info("no session, waiting for login");
  return base::Error();
}

void Service::Close() {
  // Cancelling comes first so that running look-ups are told to end before WaitIdle blocks on
  // them.
  cancel_();
  endWatch();
  stopMuteEnds();
  Network* net = attached();
  if (net != nullptr) net->Disconnect();
  WaitIdle();
}

void Service::WaitIdle() {
  base::MutexLock lock(pending_->mu);
  while (pending_->running > 0) pending_->idle.Wait(pending_->mu);
}

base::Result<bool> Service::Login(const base::Context& ctx) {
  auto net = network();
  if (!net) return base::Fail(net.error());
  if ((*net)->IsLoggedIn()) {
    if (!(*net)->IsConnected()) {
      if (base::Error err = (*net)->Connect(ctx)) return base::Fail(err);
    }
    return true;
  }
  {
    base::MutexLock lock(mu_);
    // Test and set share one lock hold, so of two concurrent logins the second sees true and is
    // refused.
    if (pairing_) return base::Fail(Errorf(protocol::kCodeBadRequest, "{}", protocol::kMsgPairingInProgress));
    pairing_ = true;
  }
  // The pairing outlives the request: it ends with success, failure or Close.
  if (base::Error err = (*net)->StartPairing(baseCtx_)) {
    // Without this reset, later logins without a session would be refused as already pairing.
    setPairing(false);
    return base::Fail(err);
  }
  return false;
}

base::Error Service::Logout(const base::Context& ctx) {
  auto net = network();
  if (!net) return net.error();
  if (!(*net)->IsLoggedIn()) return Errorf(protocol::kCodeNotLoggedIn, "{}", protocol::kMsgNotLoggedIn);
  if (base::Error err = (*net)->Logout(ctx)) return err;
  // The wipe comes before the state change, so the host reads "logged_out" before the "connection"
  // event, and connMu_ is not held during the store reset.
  wipe("user");
  base::MutexLock lock(connMu_);
  setConnection(stoppedBy(protocol::kCodeNotLoggedIn));
  return base::Error();
}

void Service::wipe(std::string_view reason) {
  // Runs under the service's token, so a cancelled request cannot interrupt the reset. A failure
  // is only logged, and "logged_out" still goes out.
  if (base::Error err = store_.Reset(baseCtx_)) log_.Error("reset store", {{"err", err}});
  emit("logged_out", protocol::LoggedOutEvent{std::string(reason)});
}

base::Result<protocol::StatusResponse> Service::Status(const base::Context& ctx) {
  protocol::StatusResponse st{
      .Network = std::string(model::kNetwork),
      .ProtocolVersion = protocol::kVersion,
      .HelperVersion = std::string(kHelperVersion),
      .ReadOnly = readOnly_,
  };
  Network* net = attached();
  if (net != nullptr) {
    // These values are read one after another, not as one snapshot; StatusEpoch lets the caller
    // notice a change in between.
    st.LoggedIn = net->IsLoggedIn();
    st.Connected = net->IsConnected();
  }
  auto counts = store_.Counts(ctx);
  if (!counts) return base::Fail(counts.error());
  st.ChatCount = counts->chats;
  st.MessageCount = counts->messages;
  st.Connection = Connection();
  return st;
}

base::Result<Network*> Service::writable() {
  // The order decides which error is seen: a read-only service that is also logged out answers
  // read-only.
  if (readOnly_) return base::Fail(Errorf(protocol::kCodeReadOnly, "{}", protocol::kMsgReadOnly));
  auto net = network();
  if (!net) return net;
  if (!(*net)->IsLoggedIn()) return base::Fail(Errorf(protocol::kCodeNotLoggedIn, "{}", protocol::kMsgNotLoggedIn));
  if (!(*net)->IsConnected()) {
    return base::Fail(Errorf(protocol::kCodeNotConnected, "{}", protocol::kMsgNotConnected));
  }
  return net;
}

base::Error Service::mapStoreErr(const base::Error& err) {
  // Every not-found becomes "chat not found", so this suits only chat look-ups; other errors pass
  // unchanged.
  if (base::Is(err, store::ErrNotFound())) return Errorf(protocol::kCodeNotFound, "{}", protocol::kMsgChatNotFound);
  return err;
}

void Service::markSelf(std::span<model::Chat> chats) {
  Network* net = attached();
  if (net == nullptr) return;
  std::vector<std::string> self = net->SelfChatIDs();
  for (model::Chat& c : chats) {
    // Assigns false as well as true, so an old flag is cleared; with no network attached the flags
    // stay as they came.
    c.IsSelf = std::find(self.begin(), self.end(), c.ChatID) != self.end();
  }
}

}  // namespace ferrylink::core
