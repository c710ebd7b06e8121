// The connection's state as the host sees it ("connection" events and the
// status reply's member), and the quiet span after which a history sync
// counts as done ("history_sync_done").
//
// The state moves on reports from two threads of the adapter: the library's
// connection thread (OnConnecting, through an adapter task it waits for)
// and its event thread (OnConnected, OnDisconnected, the endings). A lost
// session is reported on both: "disconnected" goes through the event queue
// and may be handled after the connection thread already reported the
// retry, or even the next attempt. Those reports are held back until the
// loss's OnDisconnected has been handled (the reports say which follow a
// loss), so the host reads "disconnected" first. "disconnected" itself
// only moves an online state to offline, quietly; the retry report that
// always follows a lost session carries the event, with its time.
#include <chrono>

#include "internal/core/service.h"
#include "internal/protocol/error.h"

namespace ferrylink::core {

namespace {

// How long Close waits for the quiet-span timer.
constexpr auto kWatchExitWait = std::chrono::seconds(5);

// The one "error" event of a first connection that failed; the attempts go
// on in the background.
constexpr std::string_view kMsgConnectFailed = "cannot connect to WhatsApp; retrying in the background";

protocol::ConnectionEvent stateOf(std::string_view state) { return protocol::ConnectionEvent{std::string(state)}; }

}  // namespace

protocol::ConnectionEvent Service::stoppedBy(std::string_view code, std::optional<base::Instant> until) {
  return protocol::ConnectionEvent{std::string(protocol::kStateStopped), std::string(code), until};
}

protocol::ConnectionEvent Service::Connection() {
  Network* net = attached();
  if (net == nullptr) return stoppedBy(protocol::kCodeInternal);
  if (!net->IsLoggedIn()) return stoppedBy(protocol::kCodeNotLoggedIn);
  if (net->IsConnected()) return stateOf(protocol::kStateOnline);
  base::MutexLock lock(connMu_);
  // Online here is the moment between the loss and its report.
  if (conn_.State == protocol::kStateOnline) return stateOf(protocol::kStateOffline);
  return conn_;
}

void Service::setConnection(protocol::ConnectionEvent next, bool quiet) {
  if (next == conn_) return;
  if (next.State == protocol::kStateStopped) {
    // Nothing reconnects by itself any more: what was held back is over.
    unreportedLosses_ = 0;
    heldBack_.clear();
  }
  const bool wasOnline = conn_.State == protocol::kStateOnline;
  const bool isOnline = next.State == protocol::kStateOnline;
  conn_ = std::move(next);
  if (wasOnline != isOnline) {
    base::MutexLock lock(watch_->mu);
    watch_->armed = watch_->enabled && isOnline;
    if (watch_->armed) {
      watch_->span = watch_->afterPairing ? watch_->pairingSpan : watch_->connectSpan;
      watch_->chunks = 0;
      watch_->quietUntil = base::DeadlineAfter(std::chrono::steady_clock::now(), watch_->span);
    }
    watch_->cv.NotifyAll();
  }
  if (!quiet && hostEvents_) {
    // At debug: "connected" and the endings have their own records.
    log_.Debug("connection", {{"state", conn_.State}, {"reason", conn_.Reason}});
    bumpStatusEpoch();
    sink_("connection", conn_);
  }
}

void Service::OnConnecting(std::optional<base::Instant> retryAt, bool lost) {
  // A device that only pairs has no session to follow yet.
  Network* net = attached();
  if (net == nullptr || !net->IsLoggedIn()) return;
  base::MutexLock lock(connMu_);
  if (lost) ++unreportedLosses_;
  if (unreportedLosses_ > 0) {
    heldBack_.push_back(retryAt);
    return;
  }
  applyConnecting(retryAt);
}

void Service::flushConnecting() {
  std::vector<std::optional<base::Instant>> held = std::move(heldBack_);
  heldBack_.clear();
  for (const auto& retryAt : held) applyConnecting(retryAt);
}

void Service::applyConnecting(std::optional<base::Instant> retryAt) {
  if (!retryAt) {
    if (conn_.State == protocol::kStateStopped) {
      // Connecting again (a login): its first failure is announced again.
      upSinceStart_ = false;
      failureAnnounced_ = false;
    }
    setConnection(stateOf(protocol::kStateConnecting));
    return;
  }
  if (hostEvents_ && !upSinceStart_ && !failureAnnounced_) {
    failureAnnounced_ = true;
    log_.Error("connect", {{"err", kMsgConnectFailed}});
    emit("error", protocol::Errorf(protocol::kCodeInternal, "{}", kMsgConnectFailed));
  }
  setConnection(protocol::ConnectionEvent{std::string(protocol::kStateOffline), "", retryAt});
}

void Service::OnBanned(std::string_view message, std::optional<base::Instant> until) {
  log_.Error("session stopped", {{"code", protocol::kCodeTemporaryBan}});
  if (until) {
    // The same error, with the ban's end as data beside the message.
    emit("error",
         protocol::TemporaryBanEvent{
             .Code = std::string(protocol::kCodeTemporaryBan), .Message = std::string(message), .ExpiresAt = *until});
  } else {
    emit("error", protocol::Error{std::string(protocol::kCodeTemporaryBan), std::string(message)});
  }
  base::MutexLock lock(connMu_);
  setConnection(stoppedBy(protocol::kCodeTemporaryBan, until));
}

void Service::noteActivity() const {
  base::MutexLock lock(watch_->mu);
  if (!watch_->armed) return;
  watch_->quietUntil = base::DeadlineAfter(std::chrono::steady_clock::now(), watch_->span);
}

void Service::EnableHostEvents(base::Duration afterPairing, base::Duration afterConnect) {
  {
    base::MutexLock lock(connMu_);
    hostEvents_ = true;
  }
  {
    base::MutexLock lock(watch_->mu);
    if (watch_->enabled) return;
    watch_->enabled = true;
    watch_->pairingSpan = afterPairing;
    watch_->connectSpan = afterConnect;
  }
  watch_->timer = std::thread([watch = watch_, sink = sink_, store = storeOwner_, ctx = baseCtx_, log = log_] {
    watch->mu.Lock();
    while (!watch->stop) {
      if (!watch->armed) {
        watch->cv.Wait(watch->mu);
        continue;
      }
      if (std::chrono::steady_clock::now() < watch->quietUntil) {
        watch->cv.WaitUntil(watch->mu, watch->quietUntil);
        continue;
      }
      watch->armed = false;
      watch->afterPairing = false;
      protocol::HistorySyncDoneEvent done{.Chunks = watch->chunks};
      // Without the lock: the store and the sink may take their time, and
      // every emission of the service takes it to note activity.
      watch->mu.Unlock();
      if (auto counts = store->Counts(ctx)) {
        done.TotalChats = counts->chats;
        done.TotalMessages = counts->messages;
      }
      log.Info("history sync done", {{"chunks", done.Chunks}});
      sink("history_sync_done", done);
      watch->mu.Lock();
    }
    watch->exited = true;
    watch->cv.NotifyAll();
    watch->mu.Unlock();
  });
}

void Service::endWatch() {
  bool exited = true;
  {
    base::MutexLock lock(watch_->mu);
    watch_->stop = true;
    watch_->cv.NotifyAll();
    if (watch_->timer.joinable()) {
      const auto until = std::chrono::steady_clock::now() + kWatchExitWait;
      while (!watch_->exited && watch_->cv.WaitUntil(watch_->mu, until)) {
      }
      exited = watch_->exited;
    }
  }
  if (!watch_->timer.joinable()) return;
  // A timer stuck in the sink (a host that stopped reading) owns all it
  // touches and is left to end by itself.
  if (exited) {
    watch_->timer.join();
  } else {
    watch_->timer.detach();
  }
}

}  // namespace ferrylink::core
