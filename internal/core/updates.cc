// Network updates: what each report writes, logs and emits.
#include <system_error>
#include <thread>

#include "internal/base/qr_terminal.h"
#include "internal/core/service.h"
#include "internal/protocol/error.h"

namespace ferrylink::core {

namespace {

constexpr auto kResolveNameTimeout = std::chrono::seconds(30);
// How long after a mute's end its chat is announced (see watchMuteEnd).
constexpr auto kMuteEndMargin = std::chrono::milliseconds(50);
// How far ahead a mute's end is watched.
constexpr std::chrono::seconds kMuteEndHorizon = std::chrono::days(366);
// What an error of a store write is prefixed with for the host.
constexpr std::string_view kStoreFileTag = "store.db: ";

// Whether `err` only says that the work was stopped on purpose (the service
// closing cancels its token): such work ends quietly, logged at debug, since
// an interrupt would otherwise report every look-up it cut short as an error.
bool stopped(const base::Error& err) { return base::Is(err, base::Canceled()); }

}  // namespace

model::Chat Service::emitChat(const base::Context& ctx, std::string_view chatID) {
  auto chat = store_.GetChat(ctx, chatID);
  if (!chat) {
    if (stopped(chat.error())) {
      log_.Debug("read chat", {{"err", chat.error()}});
    } else if (!base::Is(chat.error(), store::ErrNotFound())) {
      log_.Error("read chat", {{"err", chat.error()}});
    }
    return model::Chat{};
  }
  markSelf({&*chat, 1});
  emit("chat_upsert", *chat);
  return std::move(*chat);
}

void Service::resolveNameAsync(std::string chatID, bool isGroup) {
  Network* net = attached();
  if (net == nullptr) return;
  bool startThread = false;
  {
    // Checked under the task lock so that no look-up starts once Close has
    // cancelled the token and begun to wait.
    base::MutexLock lock(pending_->mu);
    if (baseCtx_.Done()) return;
    // A burst of messages in one nameless chat needs one answer, not one
    // each: the look-up that is queued or running covers them all.
    if (!pending_->chats.insert(chatID).second) return;
    pending_->queue.push_back(Lookup{std::move(chatID), isGroup, net});
    ++pending_->running;
    if (pending_->threads < kMaxLookupThreads) {
      ++pending_->threads;
      startThread = true;
    }
  }
  if (!startThread) return;
  try {
    std::thread([self = shared_from_this()] { self->runLookups(); }).detach();
  } catch (const std::system_error& e) {
    // The threads already running take the queue over; with none left, the
    // queued look-ups are given up.
    log_.Debug("resolve chat name", {{"err", base::Error::New(std::string("start look-up: ") + e.what())}});
    base::MutexLock lock(pending_->mu);
    if (--pending_->threads > 0) return;
    for (const Lookup& l : pending_->queue) pending_->chats.erase(l.chatID);
    pending_->running -= static_cast<int>(pending_->queue.size());
    pending_->queue.clear();
    if (pending_->running == 0) pending_->idle.NotifyAll();
  }
}

void Service::runLookups() {
  Tasks& tasks = *pending_;
  tasks.mu.Lock();
  while (!tasks.queue.empty()) {
    Lookup lookup = std::move(tasks.queue.front());
    tasks.queue.pop_front();
    tasks.mu.Unlock();
    // After Close the token has ended, so a queued look-up fails at once.
    resolveName(lookup);
    tasks.mu.Lock();
    tasks.chats.erase(lookup.chatID);
    if (--tasks.running == 0) tasks.idle.NotifyAll();
  }
  --tasks.threads;
  tasks.mu.Unlock();
}

base::Error Service::writeFailed(std::string_view what, const base::Error& err, std::string_view messageID,
                                 std::optional<protocol::Error> event) {
  if (stopped(err)) {
    log_.Debug(what, {{"err", err}});
    return err;
  }
  if (base::Is(err, store::ErrNoChatID())) {
    // No store could keep it, however often it came: skipped, no outage.
    log_.Error(what, {{"err", err}});
    if (event) emit("error", std::move(*event));
    return {};
  }
  if (messageID.empty()) {
    log_.Error(what, {{"err", err}});
  } else {
    log_.Error(what, {{"message_id", messageID}, {"err", err}});
  }
  announceOutage(event ? std::move(*event)
                       : protocol::Errorf(protocol::kCodeInternal, "{}{}", kStoreFileTag, err.message()));
  return err;
}

void Service::announceOutage(protocol::Error event) {
  if (!outage_.exchange(true, std::memory_order_relaxed)) emit("error", std::move(event));
}

void Service::OnWriteFailed(const base::Error& err) {
  log_.Error("library store write", {{"err", err}});
  announceOutage(protocol::Errorf(protocol::kCodeInternal, "{}", err.message()));
}

void Service::resolveName(const Lookup& lookup) {
  auto task = base::WithTimeout(baseCtx_, kResolveNameTimeout);
  auto name = lookup.net->ResolveChatName(task.ctx, lookup.chatID, lookup.isGroup);
  if (!name) {
    log_.Debug("resolve chat name", {{"err", name.error()}});
    return;
  }
  if (name->empty()) return;
  model::ChatUpdate update{.ChatID = lookup.chatID, .IsGroup = lookup.isGroup, .Name = *name};
  if (base::Error err = store_.UpsertChat(task.ctx, update)) {
    if (stopped(err)) {
      log_.Debug("store chat name", {{"err", err}});
    } else {
      log_.Error("store chat name", {{"err", err}});
    }
    return;
  }
  emitChat(task.ctx, lookup.chatID);
}

void Service::watchMuteEnd(const std::string& chatID, std::int64_t mutedUntil) {
  const base::Instant now = now_();
  const std::int64_t nowSeconds = base::UnixSeconds(now);
  // Mutes run for hours or days; an end further off than kMuteEndHorizon
  // (or one beyond the representable instants) is left to the watch that
  // the next start sets up.
  if (mutedUntil <= nowSeconds || mutedUntil - nowSeconds > kMuteEndHorizon.count()) return;
  const base::Instant end = base::FromUnixSeconds(mutedUntil);
  // A chat reads as muted while its end lies ahead; a little after it, it
  // surely reads as not muted any more.
  auto due = std::chrono::steady_clock::now() + (end - now) + kMuteEndMargin;
  base::MutexLock lock(mutes_.mu);
  if (mutes_.stopped || baseCtx_.Done()) return;
  mutes_.ends.emplace(due, chatID);
  if (!mutes_.thread.joinable()) {
    try {
      mutes_.thread = std::thread([this] { runMuteEnds(); });
    } catch (const std::system_error& e) {
      log_.Error("watch mute end", {{"err", base::Error::New(std::string("start thread: ") + e.what())}});
      mutes_.ends.clear();
      return;
    }
  }
  mutes_.changed.NotifyAll();
}

void Service::runMuteEnds() {
  mutes_.mu.Lock();
  while (!mutes_.stopped) {
    if (mutes_.ends.empty()) {
      mutes_.changed.Wait(mutes_.mu);
      continue;
    }
    auto next = mutes_.ends.begin();
    if (next->first > std::chrono::steady_clock::now()) {
      mutes_.changed.WaitUntil(mutes_.mu, next->first);
      continue;
    }
    std::string chat = std::move(next->second);
    mutes_.ends.erase(next);
    mutes_.mu.Unlock();
    emitChat(baseCtx_, chat);
    mutes_.mu.Lock();
  }
  mutes_.mu.Unlock();
}

void Service::stopMuteEnds() {
  std::thread thread;
  {
    base::MutexLock lock(mutes_.mu);
    mutes_.stopped = true;
    mutes_.changed.NotifyAll();
    thread = std::move(mutes_.thread);
  }
  if (thread.joinable()) thread.join();
}

void Service::OnQR(std::string_view code, base::Duration validity) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(validity).count();
  // The drawing is left out in the rare case that the code cannot be
  // encoded; the host still has the text.
  auto svg = base::RenderQRSVG(code);
  emit("qr", protocol::QREvent{.Code = std::string(code), .ExpiresInSeconds = secs, .SVG = svg ? *svg : ""});
}

void Service::OnPaired() {
  setPairing(false);
  log_.Info("paired");
  {
    base::MutexLock lock(watch_->mu);
    watch_->afterPairing = true;
  }
  emit("paired");
}

void Service::OnPairingFailed(std::string_view reason) {
  setPairing(false);
  log_.Warn("pairing failed", {{"reason", reason}});
  emit("error", protocol::Errorf(protocol::kCodePairingFailed, "{}", reason));
}

void Service::OnConnected() {
  log_.Info("connected");
  emit("connected");
  base::MutexLock lock(connMu_);
  // Every earlier loss has been reported on both threads by now (the
  // events come in order, and the connection thread waited for its reports
  // before this session began); whatever is still held back is stale.
  unreportedLosses_ = 0;
  flushConnecting();
  upSinceStart_ = true;
  setConnection(protocol::ConnectionEvent{std::string(protocol::kStateOnline)});
}

void Service::OnDisconnected() {
  log_.Info("disconnected");
  emit("disconnected");
  // The retry report that follows announces the offline state with its
  // time (connection.cc); it may also have come first.
  base::MutexLock lock(connMu_);
  if (conn_.State == protocol::kStateOnline) {
    setConnection(protocol::ConnectionEvent{std::string(protocol::kStateOffline)}, /*quiet=*/true);
  }
  if (--unreportedLosses_ <= 0) flushConnecting();
}

void Service::OnLoggedOut(std::string_view reason) {
  log_.Warn("logged out by server", {{"reason", reason}});
  wipe(reason);
  base::MutexLock lock(connMu_);
  setConnection(stoppedBy(protocol::kCodeNotLoggedIn));
}

void Service::OnFatal(std::string_view code, std::string_view message) {
  log_.Error("session stopped", {{"code", code}});
  emit("error", protocol::Error{std::string(code), std::string(message)});
  base::MutexLock lock(connMu_);
  setConnection(stoppedBy(code));
}

base::Error Service::OnChatMarkedUnread(std::string_view chatID) {
  if (base::Error err = store_.MarkUnread(baseCtx_, chatID)) return writeFailed("mark chat unread", err);
  writeSucceeded();
  emitChat(baseCtx_, chatID);
  return {};
}

base::Error Service::OnHistorySync(const model::HistoryBatch& batch) {
  auto applied = store_.ApplyHistory(baseCtx_, batch);
  if (!applied) {
    return writeFailed("apply history sync", applied.error(), {},
                       protocol::Errorf(protocol::kCodeInternal, "{}", protocol::kMsgHistorySyncFailed));
  }
  writeSucceeded();
  {
    base::MutexLock lock(watch_->mu);
    ++watch_->chunks;
  }
  for (const model::ChatUpdate& c : batch.Chats) {
    if (c.MutedUntil) watchMuteEnd(c.ChatID, *c.MutedUntil);
  }
  if (historyChats_) {
    for (const std::string& id : applied->chat_ids) emitChat(baseCtx_, id);
  }
  store::RowCounts totals;
  if (auto counts = store_.Counts(baseCtx_)) totals = *counts;
  auto chats = static_cast<std::int64_t>(applied->chat_ids.size());
  log_.Info("history sync", {{"type", batch.SyncType},
                             {"chunk", batch.ChunkOrder},
                             {"progress", batch.Progress},
                             {"chats", chats},
                             {"new_messages", applied->inserted}});
  emit("history_sync_progress", protocol::HistorySyncProgressEvent{
                                    .SyncType = batch.SyncType,
                                    .ChunkOrder = batch.ChunkOrder,
                                    .Progress = batch.Progress,
                                    .Chats = chats,
                                    .Messages = applied->inserted,
                                    .TotalChats = totals.chats,
                                    .TotalMessages = totals.messages,
                                });
  return {};
}

base::Error Service::OnMessage(const model::ChatUpdate& update, const model::Message& message) {
  auto inserted = store_.AddMessage(baseCtx_, update, message);
  if (!inserted) return writeFailed("store message", inserted.error(), message.MessageID);
  writeSucceeded();
  if (!*inserted) return {};
  emit("message", message);
  model::Chat chat = emitChat(baseCtx_, message.ChatID);
  if (!chat.ChatID.empty() && chat.Name.empty()) resolveNameAsync(chat.ChatID, chat.IsGroup);
  return {};
}

base::Error Service::OnMessageEdited(std::string_view chatID, std::string_view messageID, std::string_view text) {
  if (base::Error err = store_.UpdateMessageText(baseCtx_, chatID, messageID, text)) {
    // An edit of a message not stored has nothing to change.
    if (!base::Is(err, store::ErrNotFound())) return writeFailed("store edit", err, messageID);
    writeSucceeded();
    return {};
  }
  writeSucceeded();
  auto stored = store_.GetMessage(baseCtx_, chatID, messageID);
  if (!stored) return {};
  stored->Edited = true;
  emit("message", *stored);
  // The chat's pending messages may hold the old text.
  emitChat(baseCtx_, chatID);
  return {};
}

base::Error Service::OnMessageDeleted(std::string_view chatID, std::string_view messageID) {
  if (base::Error err = store_.DeleteMessage(baseCtx_, chatID, messageID))
    return writeFailed("delete message", err, messageID);
  writeSucceeded();
  // Also for a message that was not stored: the host may hold it from
  // elsewhere, and an id it does not know costs it nothing.
  emit("message_deleted",
       protocol::MessageDeletedEvent{.ChatID = std::string(chatID), .MessageID = std::string(messageID)});
  emitChat(baseCtx_, chatID);
  return {};
}

base::Error Service::OnChatUpdate(const model::ChatUpdate& update) {
  if (base::Error err = store_.UpsertChat(baseCtx_, update)) return writeFailed("store chat update", err);
  writeSucceeded();
  emitChat(baseCtx_, update.ChatID);
  if (update.MutedUntil) watchMuteEnd(update.ChatID, *update.MutedUntil);
  return {};
}

base::Error Service::OnChatRenamed(std::string_view chatID, std::string_view name) {
  if (base::Error err = store_.RenameChat(baseCtx_, chatID, name)) {
    // A name for a chat not stored has nothing to change.
    if (!base::Is(err, store::ErrNotFound())) return writeFailed("rename chat", err);
    writeSucceeded();
    return {};
  }
  writeSucceeded();
  emitChat(baseCtx_, chatID);
  return {};
}

base::Error Service::OnChatCleared(std::string_view chatID, base::Instant upTo) {
  if (base::Error err = store_.ClearChat(baseCtx_, chatID, upTo)) return writeFailed("clear chat", err);
  writeSucceeded();
  emitChat(baseCtx_, chatID);
  return {};
}

base::Error Service::OnChatDeleted(std::string_view chatID, base::Instant upTo) {
  auto removed = store_.DeleteChat(baseCtx_, chatID, upTo);
  if (!removed) return writeFailed("delete chat", removed.error());
  writeSucceeded();
  if (!*removed) emitChat(baseCtx_, chatID);
  return {};
}

}  // namespace ferrylink::core
