#include "whatsapp/event_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "whatsapp/store_updates.h"

namespace ferrylink::whatsapp {

namespace {

// Events waiting for the handlers are bounded (kMaxEvents, kMaxBytes) so
// that a fast service cannot fill memory: the connection thread stops
// reading when the next event does not fit. The bytes are the parsed size,
// what the events really hold: a history chunk is up to a few hundred
// kilobytes on the wire and several times that once parsed, so the byte
// bound is the one that holds during a history sync. It still leaves a few
// chunks read ahead of the one being stored.
// With a sync before acknowledging: the most events handled between two
// syncs while more keep coming.
constexpr std::size_t kMaxEventsPerSync = 256;
// The longest run of contact changes whose stores are written together.
constexpr std::size_t kMaxContactRun = 256;

// The queue whose event thread (or its helper) this is; null on every
// other thread.
thread_local const EventQueue* tls_event_thread_of = nullptr;
// The queue whose helper this is.
thread_local const EventQueue* tls_helper_of = nullptr;

bool IsHistory(const EventQueue::Inbound& in) {
  return in.event && std::holds_alternative<events::HistorySync>(*in.event);
}

}  // namespace

EventQueue::EventQueue(Device& device, Logger& log, const ClientOptions& opt, Link& link)
    : device_(device), log_(log), opt_(opt), link_(link), handlers_(std::make_shared<const HandlerList>()) {}

void EventQueue::AddHandler(EventHandler handler) {
  base::MutexLock lock(handlers_mu_);
  auto list = std::make_shared<HandlerList>(*handlers_);
  list->push_back(std::move(handler));
  handlers_ = std::move(list);
}

void EventQueue::RemoveHandlers() {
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

void EventQueue::SetEmitFullSync(bool emit) {
  base::MutexLock lock(mu_);
  emit_full_sync_ = emit;
}

bool EventQueue::OnEventThread() const { return tls_event_thread_of == this; }

void EventQueue::Close() {
  base::MutexLock lock(mu_);
  closing_ = true;
  cv_.NotifyAll();
  // No chunk is taken ahead from now on; the one being prepared writes to
  // the device, which must be left alone once the client is gone.
  if (tls_helper_of == this) return;
  while (preparing_) cv_.Wait(mu_);
}

base::Duration EventQueue::ReconnectWaitLocked(base::Duration backoff) const {
  // A connection closed over a refused event waits out the refusals'
  // backoff, which a session that came up does not reset.
  return refused_ ? std::max(backoff, refused_backoff_) : backoff;
}

void EventQueue::ClearLocked() {
  queue_.clear();
  queued_bytes_ = 0;
  // A chunk taken ahead goes too: the event thread drops it when it comes
  // to it.
  held_ahead_ = false;
  ++clears_;
}

bool EventQueue::WaitForDispatch(std::string_view what) {
  base::MutexLock lock(mu_);
  // A chunk being prepared ahead: the preparer reads what the caller may be
  // about to take down, and ends by itself.
  while (preparing_) cv_.Wait(mu_);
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
      log_.Errorf("{}: an event handler is still running after {}; not waiting for it", what,
                  base::FormatDuration(opt_.handler_wait));
      return false;
    }
  }
  return true;
}

bool EventQueue::FullLocked(std::size_t bytes, bool reserve) const {
  // One event always fits into an empty queue, whatever its size.
  if (queue_.empty() && !held_ahead_) return false;
  const std::size_t times = reserve ? 2 : 1;
  const std::size_t events = queue_.size() + (held_ahead_ ? 1 : 0);
  return events >= kMaxEvents * times || queued_bytes_ + bytes > kMaxBytes * times;
}

EventQueue::Backlog EventQueue::BacklogNow() const {
  base::MutexLock lock(mu_);
  return {queue_.size() + (held_ahead_ ? 1 : 0), queued_bytes_, reader_waiting_, reader_stuck_};
}

EventQueue::Backlog EventQueue::WaitForReaderWaiting(std::chrono::steady_clock::time_point until) {
  {
    base::MutexLock lock(mu_);
    while (!reader_waiting_ && cv_.WaitUntil(mu_, until)) {
    }
  }
  return BacklogNow();
}

void EventQueue::Enqueue(Inbound in) {
  base::MutexLock lock(mu_);
  // A waiting request keeps the thread reading past the bound, by the
  // request reserve: its response may come behind a backlog of events. Past
  // the reserve the thread waits even so; a handler waiting for a response
  // then learns from reader_stuck_ that only its return makes room.
  while (!link_.StoppingLocked() && !closing_ && FullLocked(in.bytes, link_.RequestWaitingLocked())) {
    bool stuck = FullLocked(in.bytes, /*reserve=*/true);
    if (!reader_waiting_ || stuck != reader_stuck_) {
      reader_waiting_ = true;
      reader_stuck_ = stuck;
      cv_.NotifyAll();
    }
    cv_.Wait(mu_);
  }
  reader_waiting_ = false;
  reader_stuck_ = false;
  if (link_.StoppingLocked() || closing_) return;
  // After a refusal the connection's later events come again on the next one.
  if (refused_ && in.seq != 0) return;
  queued_bytes_ += in.bytes;
  queue_.push_back(std::move(in));
  cv_.NotifyAll();
}

void EventQueue::Run() {
  tls_event_thread_of = this;
  // The helper lives within the event thread's life: it is joined before
  // Run returns, so it never outlives what the event thread holds alive.
  std::thread helper;
  if (opt_.prepare_history) {
    try {
      helper = std::thread([this] { RunHelper(); });
    } catch (const std::system_error& e) {
      log_.Errorf("start the history preparation thread: {}; chunks are prepared in turn", e.what());
    }
  }
  helper_ = helper.joinable();
  Loop();
  if (!helper.joinable()) return;
  {
    base::MutexLock lock(mu_);
    helper_exit_ = true;
    cv_.NotifyAll();
  }
  helper.join();
}

void EventQueue::RunHelper() {
  tls_event_thread_of = this;
  tls_helper_of = this;
  mu_.Lock();
  for (;;) {
    while (!preparing_ && !helper_exit_) cv_.Wait(mu_);
    if (!preparing_) break;
    // Work that nobody will take: the queue was cleared or the client closes.
    const bool wasted = closing_ || ahead_->clears != clears_;
    mu_.Unlock();
    if (!wasted) {
      Ahead& a = *ahead_;
      a.stores = UpdateStores(device_, *a.in.event);
      // A chunk whose stores failed is refused in its turn, unprepared.
      if (!a.stores) {
        auto& chunk = std::get<events::HistorySync>(*a.in.event);
        chunk.prepared = opt_.prepare_history(chunk);
      }
    }
    mu_.Lock();
    preparing_ = false;
    cv_.NotifyAll();
  }
  mu_.Unlock();
}

void EventQueue::PrepareNext() {
  if (!helper_ || ahead_) return;
  base::MutexLock lock(mu_);
  if (closing_ || queue_.empty()) return;
  Inbound& next = queue_.front();
  // Only a numbered chunk that is no repeat: a repeat is only acknowledged.
  if (!IsHistory(next) || next.seq == 0 || next.seq <= last_seq_) return;
  // Its bytes stay counted as queued until it is taken in turn.
  ahead_ = Ahead{.in = std::move(next), .clears = clears_};
  queue_.pop_front();
  held_ahead_ = true;
  preparing_ = true;
  cv_.NotifyAll();
}

std::optional<EventQueue::Ahead> EventQueue::TakeAhead(bool drop) {
  std::optional<Ahead> taken;
  base::MutexLock lock(mu_);
  while (preparing_) cv_.Wait(mu_);
  taken = std::exchange(ahead_, std::nullopt);
  if (taken->clears != clears_) return std::nullopt;  // ClearLocked dropped it and its bytes
  queued_bytes_ -= taken->in.bytes;
  held_ahead_ = false;
  cv_.NotifyAll();
  if (drop) return std::nullopt;
  return taken;
}

void EventQueue::Loop() {
  // The events taken at once: one, or a run of contact changes that were
  // already queued, whose stores are written together (two transactions
  // for the run instead of two for each change). Each is then raised on its
  // own, in order.
  std::vector<std::pair<Inbound, bool>> taken;  // the event, whether to raise it
  std::vector<const events::Contact*> contacts;
  for (;;) {
    taken.clear();
    contacts.clear();
    // The chunk taken ahead is the next event, unless the queue was
    // cleared meanwhile.
    std::optional<Ahead> ahead;
    if (ahead_) ahead = TakeAhead(/*drop=*/false);
    bool idle = false;
    if (ahead) {
      base::MutexLock lock(mu_);
      if (closing_) return;
      bool raise = !ahead->in.full_sync || emit_full_sync_;
      taken.emplace_back(std::move(ahead->in), raise);
      dispatching_ = true;
      cv_.NotifyAll();
    } else {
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
    const base::Error none;
    const base::Error* stored = nullptr;  // the stores' outcome when written already
    if (ahead) {
      stored = &ahead->stores;
    } else if (taken.size() > 1) {
      for (const auto& [in, raise] : taken) contacts.push_back(&std::get<events::Contact>(*in.event));
      refused = UpdateStoresFromContacts(device_, contacts);
      stored = &none;
    }
    for (std::size_t i = 0; i < taken.size() && !refused; ++i) {
      const auto& [in, raise] = taken[i];
      refused = Handle(in, raise, stored, by);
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

void EventQueue::SyncAndAcknowledge() {
  std::size_t events = std::exchange(unsynced_, 0);
  if (base::Error err = opt_.sync_before_ack()) {
    Refuse(base::Error::Wrap(fmt::format("sync before acknowledging {} events", events), err), Refuser::kSync);
    return;
  }
  if (unacked_ != 0) Acknowledge(std::exchange(unacked_, 0));
}

void EventQueue::Refuse(const base::Error& err, Refuser by) {
  // A chunk taken ahead is numbered, so it goes with the queued ones below.
  if (ahead_) TakeAhead(/*drop=*/true);
  if (by == Refuser::kStores && opt_.on_refused) opt_.on_refused(err);
  // What was handled before the refused event is kept: made durable and
  // acknowledged, so that it does not come again.
  if (opt_.sync_before_ack && std::exchange(unsynced_, 0) > 0) {
    if (base::Error sync = opt_.sync_before_ack()) {
      log_.Errorf("sync before acknowledging the events before a refused one: {}", sync.message());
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
    // The dropped bytes are summed outside the predicate, which the lock
    // analysis cannot see is called under mu_.
    std::size_t dropped = 0;
    std::erase_if(queue_, [&dropped](const Inbound& in) {
      if (in.seq == 0) return false;
      dropped += in.bytes;
      return true;
    });
    queued_bytes_ -= dropped;
    link_.CloseConnectionLocked();
    cv_.NotifyAll();
  }
  if (base::Is(err, base::Canceled())) {
    // The program is closing: not a failure worth a record of its own.
    log_.Debugf("event refused while closing: {}", err.message());
    return;
  }
  log_.Errorf("event refused, not acknowledged: {}; reconnecting in {} to receive it again", err.message(),
              base::FormatDuration(wait));
}

bool EventQueue::IsNewContact(const Inbound& in) const {
  return in.event && std::holds_alternative<events::Contact>(*in.event) && (in.seq == 0 || in.seq > last_seq_);
}

base::Error EventQueue::Handle(const Inbound& in, bool raise, const base::Error* stored, Refuser& by) {
  if (opt_.sync_before_ack) {
    if (unsynced_++ == 0) opt_.defer_syncs();
  }
  // A repeat of an event handled on an earlier connection: only acknowledged.
  if (in.seq != 0 && in.seq <= last_seq_) {
    AcknowledgeHandled(in.seq);
    return {};
  }
  if (in.event) {
    // The stores first, so that handlers find what this event taught.
    if (base::Error err = stored != nullptr ? *stored : UpdateStores(device_, *in.event)) {
      by = Refuser::kStores;
      if (in.seq != 0) return err;
      // Nothing to receive again: the handlers still learn of it.
      log_.Errorf("{}", err.message());
    }
  }
  if (in.event && raise) {
    // The next chunk's conversion overlaps this one's handlers, which find
    // this chunk's store updates and possibly the next one's too.
    if (IsHistory(in) && in.seq != 0) PrepareNext();
    if (base::Error err = RaiseToHandlers(*in.event)) {
      by = Refuser::kHandler;
      if (in.seq != 0) return err;
      log_.Errorf("event handler failed: {}", err.message());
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

void EventQueue::AcknowledgeHandled(std::uint64_t seq) {
  if (!opt_.sync_before_ack) {
    Acknowledge(seq);
    return;
  }
  // Acknowledgements are cumulative: the newest covers every earlier one.
  unacked_ = std::max(unacked_, seq);
}

base::Error EventQueue::RaiseToHandlers(const Event& ev) {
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

void EventQueue::Acknowledge(std::uint64_t seq) {
  // Durable whether or not the acknowledgement gets through: a repeat is
  // then only acknowledged.
  durable_seq_ = std::max(durable_seq_, seq);
  link_.SendAck(seq);
}

}  // namespace ferrylink::whatsapp
