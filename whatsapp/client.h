// The client: one companion device's session with the service.
//
// Client is an interface so that the program's tests can use an in-process
// fake; NewClient builds the implementation that speaks the wire of
// docs/wire.md to the service at WHATSAPP_SERVER.
//
// Threads. Events are raised on the client's one event thread: handlers run
// synchronously, one event at a time, in the order they were added and in
// the order of the events. An event from the service is acknowledged only
// after every handler returned, so an event whose handling was cut short by
// a lost connection comes again (delivery is at least once; within one
// client's life a repeated event is recognised and not raised twice); with
// ClientOptions::sync_before_ack, only after that sync too.
//
// Refusal. A handler that could not keep what an event brought (its store
// write failed) returns that error: the event is refused. So is an event
// whose own writes to the device's stores failed (then no handler sees it),
// and every event handled since the last sync when sync_before_ack fails.
// A refused event and every later one are not acknowledged: the client
// acknowledges what it handled before (after a sync, with sync_before_ack),
// drops the events it has queued, closes the connection and connects again
// after a backoff (ClientOptions::min_backoff doubling up to
// max_refused_backoff, back to the start once an event is handled), so the
// service delivers them again. A refused event is raised again when it
// comes again, to every handler; handlers must take such repeats. Other
// methods may be called from any thread, with these limits for a handler:
// AddEventHandler and RemoveEventHandlers from a handler are refused (see
// there); Disconnect and Logout from a handler do not wait for handlers, and
// only when no other thread is destroying the client. A handler may drop the
// last reference to its client (see ~Client).
//
// Work ahead. With ClientOptions::prepare_history, the history chunk queued
// right behind a history chunk whose handlers run is taken ahead by a
// helper thread of the event thread: the helper writes what that next chunk
// teaches to the device's stores and calls the preparer with it, while the
// handlers of the chunk before it run. The next chunk is still raised,
// acknowledged and refused on the event thread, in order, as above; a store
// write of the helper that failed refuses the chunk when its turn comes.
// One chunk at most is prepared ahead; it counts within the queue's bound
// (see Bounds), and only its prepared form comes on top. A chunk taken
// ahead goes with the queued events when they are dropped (Disconnect, a
// refusal) and comes again like them. The helper is a handler's kin: the
// limits above for calls from a handler hold for calls from the preparer.
//
// Stuck handlers. Disconnect, RemoveEventHandlers and the destructor wait
// for a running handler at most ClientOptions::handler_wait (after the
// library's own store updates for the event and a chunk being prepared
// ahead, which end by themselves). When
// a handler is still running then, they log an error record and go on; the
// handler is left to finish on the event thread (see each method for what
// follows). The library keeps everything that thread touches alive until
// it ends, so a handler that returns late finds no freed memory of the
// client's (its own captures are its owner's business), but it must not
// call a client that was destroyed meanwhile. After the destructor such a
// thread neither logs nor touches the device; once the handler returns it
// only drops its share of the client's state (the handlers, the logger and
// the device pointer go with the last share).
//
// Bounds. A service cannot make the client hold more than this, however it
// sends: the events received and not yet handled stay within
// EventQueue::kMaxEvents events and kMaxBytes bytes of parsed messages
// (event_queue.h), or one event when a single one is larger; while a
// request waits for its response the connection reads on past that, by the
// same amount again at most, so that a response behind a backlog still
// comes through. Past that it stops reading until the handlers make room:
// a request from another thread then waits (up to its context), and a
// request from a handler fails at once with ErrEventBacklog, since only
// that handler's return makes room. A frame is read only up to
// net::kMaxFrameSize bytes and parsed only when its parsed form stays
// within net::kMaxParsedSize (parsed_size.h); the pairing channel holds one
// code (qr.h).
#pragma once

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "whatsapp/events.h"
#include "whatsapp/jid.h"
#include "whatsapp/logger.h"
#include "whatsapp/net/socket.h"
#include "whatsapp/proto/content.pb.h"
#include "whatsapp/proto/history.pb.h"
#include "whatsapp/proto/wire.pb.h"
#include "whatsapp/qr.h"
#include "whatsapp/store.h"

namespace ferrylink::whatsapp {

// Sentinels, compared with base::Is.
const base::Error& ErrNotLoggedIn();       // "not logged in": the device is not paired
const base::Error& ErrNotConnected();      // "not connected": no session with the service right now
const base::Error& ErrAlreadyLoggedIn();   // "already logged in": pairing asked for a paired device
const base::Error& ErrAlreadyConnected();  // "already connected": pairing asked while a connection runs
// "event backlog full": a request made from a handler while the events
// received behind the one it handles fill the queue and the request
// reserve (see Bounds), so its response cannot be read before the handler
// returns.
const base::Error& ErrEventBacklog();

// A handler returns the empty error when the event was handled (or is of
// no interest), else the reason it could not keep it: the event is refused
// (see above). A handler that never refuses may return nothing.
class EventHandler {
 public:
  template <class F>
  requires std::invocable<F&, const Event&> EventHandler(
      F f) {  // NOLINT(google-explicit-constructor): any callable is a handler
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Event&>>) {
      fn_ = [f = std::move(f)](const Event& ev) mutable -> base::Error {
        f(ev);
        return {};
      };
    } else {
      fn_ = std::move(f);
    }
  }
  base::Error operator()(const Event& ev) const { return fn_(ev); }

 private:
  std::function<base::Error(const Event&)> fn_;
};

struct SendResponse {
  std::string id;           // the message id
  base::Instant timestamp;  // the service's time of the message
};

struct GroupInfo {
  JID jid;
  std::string name;
  std::vector<JID> participants;
};

class Client {
 public:
  // Closes the client: disconnects, raises no further event and ends the
  // event thread, waiting for a running handler as Disconnect does. When it
  // runs on the event thread itself (a handler dropped the last reference),
  // or a handler is still running after ClientOptions::handler_wait, the
  // thread is left to end by itself once that handler returns. The device's
  // container must outlive the client.
  virtual ~Client() = default;

  // Adds a handler after the existing ones; it sees the events raised after
  // this returns. From a handler: refused, with an error record, like
  // RemoveEventHandlers (handlers are set up from outside, not while an
  // event is being raised).
  virtual void AddEventHandler(EventHandler handler) = 0;
  // Removes every handler. Waits for a running handler to return, so no
  // event reaches a removed handler after this returns; at most
  // ClientOptions::handler_wait, after which the handler still running is
  // called for no further event (an error record says so). From a handler:
  // refused, with an error record, since it cannot wait for itself.
  virtual void RemoveEventHandlers() = 0;

  // Starts connecting in the background and returns; the outcome arrives as
  // events (Connected, ConnectFailure, LoggedOut, ...), and for an unpaired
  // device as QR items. Lost connections are made again with backoff until
  // Disconnect, Logout or an ending the service decides (logged out, ban,
  // replaced stream, outdated client). Fails only when it cannot start (the
  // service address is invalid). Succeeds at once when already started.
  virtual base::Error Connect() = 0;
  // Closes the connection and stops reconnecting; closes an open QR channel
  // without a final item. Raises no event. Events received but not yet
  // handled are dropped (they were not acknowledged, so they come again).
  // Returns once the connection is gone and, unless called from a handler,
  // the handler running meanwhile has returned, or ClientOptions::
  // handler_wait has passed (then with an error record; that handler goes
  // on, and events of a later Connect wait for it).
  virtual void Disconnect() = 0;
  // For a paired device, true while the service has a session of it up
  // (from the Connected event until the connection ends): requests may be
  // sent, where otherwise they fail with ErrNotConnected. For an unpaired
  // device, true while a connection that only pairs is open.
  virtual bool IsConnected() const = 0;

  // The pairing items for an unpaired client without an open connection:
  // call it before Connect (a client waiting to reconnect pairs on the new
  // channel when it does). The channel carries "code" items (the first valid 60 seconds,
  // later ones 20, as the service says) and passkey requests until a final
  // item ("success", "timeout", "error", "err-...") closes it. When `ctx`
  // ends first, the channel is closed without a final item and the client
  // disconnects. Fails with ErrAlreadyLoggedIn or ErrAlreadyConnected.
  virtual base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx) = 0;

  // Unlinks the device: the service is told, the connection is closed and
  // the device is deleted from the store. ErrNotLoggedIn without a paired
  // device; ErrNotConnected (wrapped) without a session; the service's or
  // the store's error otherwise. Raises no event.
  virtual base::Error Logout(const base::Context& ctx) = 0;

  // Sends `content` to `chat`; the answer carries the message's id and time.
  virtual base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& chat,
                                                 const waproto::Message& content) = 0;

  // A history record of `chat` as the message event a live delivery would
  // raise (see ParseWebMessage in message.h).
  virtual base::Result<events::Message> ParseWebMessage(const JID& chat, const waproto::WebMessageInfo& record) = 0;

  // The group's current information from the service.
  virtual base::Result<GroupInfo> GetGroupInfo(const base::Context& ctx, const JID& group) = 0;

  // Sends an app-state change made on this device (see BuildArchive).
  virtual base::Error SendAppState(const base::Context& ctx, const waproto::AppStatePatch& patch) = 0;

  // The device this client works on, with its contact and id stores.
  virtual Device& Store() = 0;

  // Whether app-state changes that are part of a full sync of the account's
  // state (sent to a newly linked device) are raised as events. Off by
  // default; the stores are filled from them either way.
  virtual void SetEmitAppStateEventsOnFullSync(bool emit) = 0;
};

// Settings of the client over the wire; the defaults suit the program.
struct ClientOptions {
  // The service; absent: WHATSAPP_SERVER, else 127.0.0.1:47800.
  std::optional<net::Address> server;
  // Waiting time before reconnecting after a lost connection: `min_backoff`,
  // doubled after every failed attempt up to `max_backoff`, back to
  // `min_backoff` once a session was up.
  base::Duration min_backoff = std::chrono::seconds(1);
  base::Duration max_backoff = std::chrono::seconds(30);
  // After a refused event the wait before reconnecting starts at
  // `min_backoff` and doubles with every refusal in a row up to this, so a
  // store that keeps failing is retried ever more rarely but never given up;
  // the first event handled afterwards starts the count again.
  base::Duration max_refused_backoff = std::chrono::seconds(60);
  // Called on the event thread with the reason whenever an event is refused
  // because the device's own stores failed (a handler's refusal and a
  // failure of sync_before_ack are their owners' to report). Optional.
  std::function<void(const base::Error&)> on_refused;
  // How long Disconnect, RemoveEventHandlers and the destructor wait for a
  // running handler (for example one blocked writing to a reader that went
  // away) before they go on without it.
  base::Duration handler_wait = std::chrono::seconds(5);
  // Group commit: acknowledgements wait until what the handlers stored is
  // durable, so that their writes need not each wait for the disk. Both or
  // neither; both run on the event thread. `defer_syncs` comes before the
  // first event handled after the thread started or after a sync: from
  // then on the handlers' writes may skip their own syncs. The thread
  // handles the events it has already received one after another (up to
  // 256), then calls `sync_before_ack` once and, when it returns no error,
  // acknowledges them together; it also calls it before it waits for more
  // events, so nothing handled stays unsynced on an idle thread. When it
  // fails, the events handled since the last sync are refused (see
  // Refusal above): nothing of them is acknowledged and they come again.
  std::function<void()> defer_syncs;
  std::function<base::Error()> sync_before_ack;
  // Preparation of the next history chunk while the handlers of the one
  // before it run (see Work ahead above): called on the event thread's
  // helper, after the library's store updates for the chunk; what it
  // returns reaches the handlers as events::HistorySync::prepared. It may
  // read the device's stores but must not wait for the event thread.
  // Optional: without it every chunk is raised unprepared.
  std::function<std::any(const events::HistorySync&)> prepare_history;
  // The connection's course for those who show it: called on the
  // connection thread as each attempt to connect begins (`retry_at` empty),
  // and when an attempt failed or a connection was lost and the next one is
  // due at `retry_at`; `lost` then tells that a session had been up, so a
  // Disconnected event was queued before this call (it may still wait on
  // the event thread). Not called when the client stops for good (an
  // ending the service decided, Disconnect, Logout). The connection waits
  // for it, so it must return soon and must not call the client. Optional.
  std::function<void(std::optional<base::Instant> retry_at, bool lost)> on_connecting;
};

// The environment variable naming the service address, and its default.
inline constexpr char kServerEnv[] = "WHATSAPP_SERVER";
inline constexpr char kDefaultServer[] = "127.0.0.1:47800";

// The service address from WHATSAPP_SERVER (loopback only), or the default
// when the variable is unset or empty.
base::Result<net::Address> ServerAddressFromEnv();

// The client over the wire, disconnected. `device` is shared with the
// caller; the container it came from must outlive the client.
std::unique_ptr<Client> NewClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> log,
                                  ClientOptions options = {});

}  // namespace ferrylink::whatsapp
