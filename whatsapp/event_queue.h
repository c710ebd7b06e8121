// Internal to the library: the wire client's events between the connection
// that reads them and the handlers that take them (client.h says what a
// Client promises about events, refusals and stuck handlers).
//
// Threads that call in:
//  - the connection thread: Enqueue, which waits while the queue is full
//    (see Bounds);
//    and, holding mu_, the refusal state (RefusedLocked, ReconnectWaitLocked,
//    ForgetRefusalLocked);
//  - the event thread, which runs Run until Close: it takes the events in
//    order, writes what they teach to the device's stores, raises them to
//    the handlers and acknowledges them through the Link;
//  - the event thread's helper (with ClientOptions::prepare_history), which
//    the event thread starts and joins before Run returns: it writes the
//    stores of the history chunk taken ahead and prepares it (client.h,
//    Work ahead). It touches that chunk only while preparing_ is set and
//    the event thread only while it is not;
//  - any thread: AddHandler, RemoveHandlers, WaitForDispatch,
//    SetEmitFullSync, Close, OnEventThread, BacklogNow and
//    WaitForReaderWaiting; the wire client, holding mu_, ClearLocked and
//    (a request waiting for its response) ReaderStuckLocked.
//
// Locks:
//  - mu_ is the wire client's one state lock: besides what it guards here
//    (the queue, the event thread's progress, the refusal and closing
//    state) it guards the wire client's connection state, which is why the
//    wire client (a friend) locks it too. cv_ signals every change of
//    either. The Link's *Locked methods are called with mu_ held.
//  - handlers_mu_ guards the handler list. It is held only to read or
//    replace the list, never while a handler runs and never together with
//    mu_.
//
// Bounds: the queue holds at most kMaxEvents events and kMaxBytes bytes of
// them (Inbound::bytes, their parsed size), or one event larger than that
// alone. A chunk taken ahead counts as queued until the event thread takes
// it in turn. While a request waits for its response (Link::
// RequestWaitingLocked) the connection thread may queue up to twice that,
// so that it reads on to a response behind a backlog; past twice the bound
// it waits for room even so, and ReaderStuckLocked tells a request from a
// handler that its response cannot come before the handler returns.
//
// Ownership: the wire client owns the queue and is its Link; the event
// thread that runs Run holds the wire client, and so the queue, alive. A
// handler list replaced while a handler runs from it stays alive, held by
// the event thread's snapshot, until that handler returns. Errors: Run
// reports refusals through ClientOptions::on_refused and the log; nothing
// else here fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "whatsapp/client.h"

namespace ferrylink::whatsapp {

class EventQueue {
 public:
  // What the queue needs of the connection it takes events from.
  class Link {
   public:
    // With mu_ held: the connection thread must end (no event is queued
    // then); a request waits for its response (the queue may then grow to
    // twice its bound, see Bounds); close the current connection, if any,
    // so that its reader ends.
    virtual bool StoppingLocked() const = 0;
    virtual bool RequestWaitingLocked() const = 0;
    virtual void CloseConnectionLocked() = 0;
    // Without mu_: sends the acknowledgement of every event up to `seq` on
    // the current session, if one is up (takes mu_ itself).
    virtual void SendAck(std::uint64_t seq) = 0;

   protected:
    ~Link() = default;
  };

  // One queued event. Without `event` it is only acknowledged (an event the
  // library could not read must not come back forever).
  struct Inbound {
    std::uint64_t seq = 0;  // 0: nothing to acknowledge
    std::optional<Event> event;
    bool full_sync = false;  // an app-state change of a full sync
    std::size_t bytes = 0;   // the event's size in memory, as parsed
  };

  // The bound on the queued events (see Bounds).
  static constexpr std::size_t kMaxEvents = 256;
  static constexpr std::size_t kMaxBytes = 16 << 20;

  // `device`, `log`, `opt` and `link` must outlive the queue.
  EventQueue(Device& device, Logger& log, const ClientOptions& opt, Link& link);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The handlers (client.h). RemoveHandlers waits for the event being
  // dispatched now (WaitForDispatch).
  void AddHandler(EventHandler handler) FL_EXCLUDES(handlers_mu_);
  void RemoveHandlers() FL_EXCLUDES(handlers_mu_, mu_);
  void SetEmitFullSync(bool emit) FL_EXCLUDES(mu_);

  // Connection thread. Queues `in` unless the connection stops, the queue
  // closes or a refusal drops the connection's numbered events; waits while
  // `in` does not fit within the bound (twice the bound while a request
  // waits for its response).
  void Enqueue(Inbound in) FL_EXCLUDES(mu_);
  // The connection thread waits in Enqueue for room that only the event
  // thread can make: the queue is full even with a request waiting. cv_ is
  // signalled when this becomes true.
  bool ReaderStuckLocked() const FL_REQUIRES(mu_) { return reader_stuck_; }
  // What the queue holds now, and whether the connection thread waits for
  // room (stuck: see ReaderStuckLocked). For tests that watch the bounds.
  struct Backlog {
    std::size_t events = 0;
    std::size_t bytes = 0;
    bool reader_waiting = false;
    bool reader_stuck = false;
  };
  Backlog BacklogNow() const FL_EXCLUDES(mu_);
  // Waits until the connection thread waits for room or `until` passes;
  // the backlog then.
  Backlog WaitForReaderWaiting(std::chrono::steady_clock::time_point until) FL_EXCLUDES(mu_);
  // An event was refused on the current connection: its later numbered
  // events are not queued, and it was closed.
  bool RefusedLocked() const FL_REQUIRES(mu_) { return refused_; }
  // The wait before the next connection after `backoff`: at least the
  // refusals' backoff after a connection closed over a refused event.
  base::Duration ReconnectWaitLocked(base::Duration backoff) const FL_REQUIRES(mu_);
  // A new connection is up: the events refused on the last one come again.
  void ForgetRefusalLocked() FL_REQUIRES(mu_) { refused_ = false; }
  // Drops every queued event (the connection stops; what was not handled
  // was not acknowledged and comes again).
  void ClearLocked() FL_REQUIRES(mu_);

  // The event thread's loop; returns once Close was called.
  void Run() FL_EXCLUDES(mu_, handlers_mu_);
  // True on this queue's event thread, that is inside one of its handlers.
  bool OnEventThread() const;
  // Waits until the event being dispatched now, if any, is done: without a
  // bound while the library updates its stores or prepares a chunk ahead,
  // at most handler_wait once the handlers run. False (with an error record naming `what`) when a
  // handler is still running then.
  bool WaitForDispatch(std::string_view what) FL_EXCLUDES(mu_);
  // Raises nothing more and lets Run return (after the item it works on).
  // Waits for a chunk being prepared ahead, which ends by itself, unless
  // called from the preparer.
  void Close() FL_EXCLUDES(mu_);

 private:
  friend class WireClient;  // shares mu_ and cv_ (see Locks)
  using HandlerList = std::vector<EventHandler>;

  // What refused an event: the device's stores, sync_before_ack or a handler.
  enum class Refuser { kStores, kSync, kHandler };
  // A history chunk taken ahead of its turn, its stores' outcome and the
  // count of ClearLocked calls when it was taken (a later one drops it).
  struct Ahead {
    Inbound in;
    base::Error stores;
    std::uint64_t clears = 0;
  };

  // Writes what the event teaches to the stores unless `stored` is given
  // (the outcome of a write done already: for a whole run, or ahead), raises
  // it if `raise`, and acknowledges it. Returns why a numbered event was
  // refused (and sets `by`); the event is then neither marked handled nor
  // acknowledged.
  base::Error Handle(const Inbound& in, bool raise, const base::Error* stored, Refuser& by);
  // The events loop of Run.
  void Loop() FL_EXCLUDES(mu_, handlers_mu_);
  // Hands the next queued event to the helper when it is a history chunk to
  // prepare (event thread, before the handlers of a history chunk run).
  void PrepareNext() FL_EXCLUDES(mu_);
  // Waits until the helper is done with ahead_, then takes it: the chunk to
  // handle next, or nothing when the queue was cleared meanwhile. With
  // `drop`, the chunk is dropped in any case (a refusal).
  std::optional<Ahead> TakeAhead(bool drop) FL_EXCLUDES(mu_);
  // The helper's loop: prepares ahead_ whenever the event thread asks.
  void RunHelper() FL_EXCLUDES(mu_);
  // A contact change not handled before (event thread only).
  bool IsNewContact(const Inbound& in) const;
  // Whether `bytes` more do not fit within the bound, with or without the
  // request reserve.
  bool FullLocked(std::size_t bytes, bool reserve) const FL_REQUIRES(mu_);
  // The first handler's refusal, after which no further handler runs.
  base::Error RaiseToHandlers(const Event& ev) FL_EXCLUDES(mu_, handlers_mu_);
  void Acknowledge(std::uint64_t seq);
  // Acknowledges a handled event: at once, or with ClientOptions::
  // sync_before_ack after the next successful sync.
  void AcknowledgeHandled(std::uint64_t seq);
  // Calls sync_before_ack and, when it succeeds, acknowledges the events
  // handled before it; when it fails, refuses them.
  void SyncAndAcknowledge();
  // The refusal of an event (client.h): acknowledges what was handled
  // before it, drops the queued numbered events, closes the connection and
  // lengthens the wait before the next one.
  void Refuse(const base::Error& err, Refuser by) FL_EXCLUDES(mu_);

  // Set at construction.
  Device& device_;
  Logger& log_;
  const ClientOptions& opt_;
  Link& link_;

  base::Mutex handlers_mu_;
  std::shared_ptr<const HandlerList> handlers_ FL_GUARDED_BY(handlers_mu_);
  std::uint64_t removals_ FL_GUARDED_BY(handlers_mu_) = 0;  // RemoveHandlers calls

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Inbound> queue_ FL_GUARDED_BY(mu_);
  std::size_t queued_bytes_ FL_GUARDED_BY(mu_) = 0;  // the sum of the queued events' bytes
  bool dispatching_ FL_GUARDED_BY(mu_) = false;      // the event thread works on an item
  bool in_handlers_ FL_GUARDED_BY(mu_) = false;      // ... and is past the stores, in the handlers
  std::uint64_t dispatched_ FL_GUARDED_BY(mu_) = 0;  // items the event thread finished
  bool emit_full_sync_ FL_GUARDED_BY(mu_) = false;
  // An event was refused: the current connection's numbered events are
  // dropped, and the next connection comes after refused_backoff_ at least
  // (zero once an event was handled since the last refusal).
  bool refused_ FL_GUARDED_BY(mu_) = false;
  base::Duration refused_backoff_ FL_GUARDED_BY(mu_) = base::Duration::zero();
  bool closing_ FL_GUARDED_BY(mu_) = false;         // the event thread must end
  bool reader_waiting_ FL_GUARDED_BY(mu_) = false;  // Enqueue waits for room
  bool reader_stuck_ FL_GUARDED_BY(mu_) = false;    // ... even with the request reserve
  // Work ahead: the helper prepares ahead_ (set by the event thread, cleared
  // by the helper); the helper must end; a chunk is held ahead (it counts
  // in queued_bytes_ until taken, unless cleared); ClearLocked calls.
  bool preparing_ FL_GUARDED_BY(mu_) = false;
  bool helper_exit_ FL_GUARDED_BY(mu_) = false;
  bool held_ahead_ FL_GUARDED_BY(mu_) = false;
  std::uint64_t clears_ FL_GUARDED_BY(mu_) = 0;

  // The chunk taken ahead: the event thread's while preparing_ is false,
  // the helper's while it is true.
  std::optional<Ahead> ahead_;

  // Event thread only.
  bool helper_ = false;            // the helper runs: chunks are taken ahead
  std::uint64_t last_seq_ = 0;     // the newest event handled (repeats up to it are only acknowledged)
  std::uint64_t durable_seq_ = 0;  // the newest event acknowledged, so kept for good
  bool refusing_ = false;          // no event handled since the last refusal
  // With ClientOptions::sync_before_ack: the events handled since the last
  // sync, and the newest sequence number among them still to acknowledge.
  std::size_t unsynced_ = 0;
  std::uint64_t unacked_ = 0;
};

}  // namespace ferrylink::whatsapp
