// Internal to the library: the Client that speaks docs/wire.md. NewClient
// (client.h) is its public constructor.
//
// Threads: a connection thread, started by Connect, dials the service,
// sends Hello and reads frames until the connection ends, then waits out the
// backoff and dials again unless told to stop; it routes responses to the
// waiting callers, pairing frames to the QR channel, and events to the queue.
// The event thread takes events from the queue in order, updates the
// device's stores, runs the handlers and acknowledges.
//
// Ownership: WireClient is shared by the Client that NewClient hands out
// (which calls Close when it is destroyed) and by the event thread. Close
// joins the event thread, except when it runs on that thread (a handler
// dropped the last reference) or a handler is still running after
// ClientOptions::handler_wait: then the thread is detached and keeps the
// WireClient alive until the handler returns, after which it raises nothing
// more, touches neither the device nor the connection, logs nothing, and
// ends.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "whatsapp/client.h"

namespace ferrylink::whatsapp {

class WireClient final : public std::enable_shared_from_this<WireClient> {
 public:
  // A disconnected client with its event thread running.
  static std::shared_ptr<WireClient> Start(std::shared_ptr<Device> device, std::shared_ptr<Logger> log,
                                           ClientOptions options);
  ~WireClient();

  // The Client methods (client.h says what they do).
  void AddEventHandler(EventHandler handler);
  void RemoveEventHandlers();
  base::Error Connect();
  void Disconnect();
  bool IsConnected() const;
  base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx);
  base::Error Logout(const base::Context& ctx);
  base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& chat, const waproto::Message& content);
  base::Result<events::Message> ParseWebMessage(const JID& chat, const waproto::WebMessageInfo& record);
  base::Result<GroupInfo> GetGroupInfo(const base::Context& ctx, const JID& group);
  base::Error SendAppState(const base::Context& ctx, const waproto::AppStatePatch& patch);
  Device& Store() { return *device_; }
  void SetEmitAppStateEventsOnFullSync(bool emit);

  // Ends the client's life: disconnects, raises no further event and lets
  // the event thread go (see Ownership above). Called once, by the owner.
  void Close();

 private:
  WireClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, ClientOptions options);

  // One queued event. Without `event` it is only acknowledged (an event the
  // library could not read must not come back forever).
  struct Inbound {
    std::uint64_t seq = 0;  // 0: nothing to acknowledge
    std::optional<Event> event;
    bool full_sync = false;  // an app-state change of a full sync
    std::size_t bytes = 0;   // the event's size on the wire
  };
  // A caller waiting for the response to its request.
  struct Pending {
    bool done = false;
    bool ends_session = false;  // logout: the service closes after answering
    base::Result<waproto::ServerFrame> result;
  };
  enum class Ending { kReconnect, kStop };
  using HandlerList = std::vector<EventHandler>;

  // True on this client's event thread, that is inside one of its handlers.
  bool OnEventThread() const;
  // Refuses a call that would wait for the handler it is made from; logs
  // why. True when `what` was called from a handler.
  bool RefuseFromHandler(std::string_view what);

  // Stops the connection thread and clears the queue (Disconnect without
  // waiting for the handlers).
  void StopConnection() FL_EXCLUDES(lifecycle_mu_);
  // Joins a connection thread that has ended or is ending; clears stop_.
  void CollectConnectionThread() FL_REQUIRES(lifecycle_mu_);
  // Waits until the event being dispatched now, if any, is done: without a
  // bound while the library updates its stores, at most handler_wait once
  // the handlers run. False (with an error record naming `what`) when a
  // handler is still running then.
  bool WaitForDispatch(std::string_view what);

  // Connection thread.
  void RunConnections(net::Address addr);
  Ending ServeOnce(const net::Address& addr, bool& session_was_up);
  // `identity` is the device's identity key in base64, the second half of
  // every QR code the connection shows.
  Ending ReadLoop(net::Conn& conn, const std::string& identity);
  // Returns false when the pairing event ends the connection.
  bool OnPairEvent(const waproto::PairEvent& ev);
  void OnPairRef(const waproto::PairRef& ref, const std::string& identity);
  Ending OnConnectFailure(const waproto::ConnectFailure& failure);
  // Returns true when the response ends the session.
  bool Deliver(waproto::ServerFrame& frame);
  void Enqueue(Inbound in);

  // Event thread.
  void RunEvents();
  // What refused an event: the device's stores, sync_before_ack or a handler.
  enum class Refuser { kStores, kSync, kHandler };
  // Writes what the event teaches to the stores unless `stored` (done for a
  // whole run already), raises it if `raise`, and acknowledges it. Returns
  // why a numbered event was refused (and sets `by`); the event is then
  // neither marked handled nor acknowledged.
  base::Error Handle(const Inbound& in, bool raise, bool stored, Refuser& by);
  // A contact change not handled before (event thread only).
  bool IsNewContact(const Inbound& in) const;
  // The first handler's refusal, after which no further handler runs.
  base::Error RaiseToHandlers(const Event& ev);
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
  void Refuse(const base::Error& err, Refuser by);

  base::Error Write(net::Conn& conn, const waproto::ClientFrame& frame);
  base::Result<waproto::ServerFrame> Request(const base::Context& ctx, waproto::ClientFrame frame,
                                             bool ends_session = false);
  void OnQRTokenDone(const std::shared_ptr<QRChannel>& channel);

  // Set at construction.
  const std::shared_ptr<Device> device_;
  const std::shared_ptr<Logger> log_;
  const ClientOptions opt_;
  const base::Result<net::Address> server_;

  // Serialises Connect, Disconnect, GetQRChannel and Close.
  base::Mutex lifecycle_mu_;
  std::thread conn_thread_ FL_GUARDED_BY(lifecycle_mu_);
  base::Context::Registration qr_token_ FL_GUARDED_BY(lifecycle_mu_);

  // The handlers. Held only to read or replace the list, never while a
  // handler runs: the event thread runs a snapshot, so a list replaced
  // meanwhile stays alive until the handler running from it returns.
  base::Mutex handlers_mu_;
  std::shared_ptr<const HandlerList> handlers_ FL_GUARDED_BY(handlers_mu_);
  std::uint64_t removals_ FL_GUARDED_BY(handlers_mu_) = 0;  // RemoveEventHandlers calls

  // Connection state, the event queue, waiting requests and the event
  // thread's progress. cv_ signals every change of them.
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool running_ FL_GUARDED_BY(mu_) = false;             // a connection thread works
  bool stop_ FL_GUARDED_BY(mu_) = false;                // it must end
  std::shared_ptr<net::Conn> conn_ FL_GUARDED_BY(mu_);  // after Hello was sent
  bool session_up_ FL_GUARDED_BY(mu_) = false;          // Connected came on conn_
  std::shared_ptr<QRChannel> qr_ FL_GUARDED_BY(mu_);    // open pairing channel
  std::uint64_t last_request_ FL_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Pending*> pending_ FL_GUARDED_BY(mu_);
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
  bool closing_ FL_GUARDED_BY(mu_) = false;  // the event thread must end

  // One frame at a time on a connection.
  base::Mutex write_mu_;

  // Event thread only.
  std::uint64_t last_seq_ = 0;     // the newest event handled (repeats up to it are only acknowledged)
  std::uint64_t durable_seq_ = 0;  // the newest event acknowledged, so kept for good
  bool refusing_ = false;          // no event handled since the last refusal
  // With ClientOptions::sync_before_ack: the events handled since the last
  // sync, and the newest sequence number among them still to acknowledge.
  std::size_t unsynced_ = 0;
  std::uint64_t unacked_ = 0;

  // Started by Start(); joined or detached by Close().
  std::thread event_thread_;
};

}  // namespace ferrylink::whatsapp
