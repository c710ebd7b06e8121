// Internal to the library: the Client that speaks docs/wire.md. NewClient
// (client.h) is its public constructor.
//
// Threads: a connection thread, started by Connect, dials the service,
// runs the handshake that proves the service (net::SecureConn), sends Hello
// and reads frames until the connection ends, then waits out the
// backoff and dials again unless told to stop; it routes responses to the
// waiting callers, pairing frames to the QR channel, and events to the
// event queue (event_queue.h). The event thread runs the queue: it takes
// events in order, updates the device's stores, runs the handlers and
// acknowledges through this client (EventQueue::Link).
//
// Locks: lifecycle_mu_ serialises Connect, Disconnect, GetQRChannel and
// Close, and is taken before the state lock. The state lock is the event
// queue's mu_ (events_.mu_): it guards the connection state, the waiting
// requests and the open pairing channel here as well as the queue's own
// state, and events_.cv_ signals every change of them. write_mu_ keeps one
// frame at a time on a connection and is never held with another lock.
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
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "whatsapp/client.h"
#include "whatsapp/event_queue.h"
#include "whatsapp/net/secure_channel.h"

namespace ferrylink::whatsapp {

class WireClient final : public std::enable_shared_from_this<WireClient>, private EventQueue::Link {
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

  using Inbound = EventQueue::Inbound;
  // A caller waiting for the response to its request.
  struct Pending {
    bool done = false;
    bool ends_session = false;  // logout: the service closes after answering
    base::Result<waproto::ServerFrame> result;
  };
  enum class Ending { kReconnect, kStop };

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

  // Connection thread.
  void RunConnections(net::Address addr);
  Ending ServeOnce(const net::Address& addr, bool& session_was_up);
  // `identity` is the device's identity key in base64, the second half of
  // every QR code the connection shows.
  Ending ReadLoop(net::SecureConn& conn, const std::string& identity);
  // The handshake on a new connection; false (logged) when the service did
  // not prove itself or the connection is to stop. Pins the service's key
  // of a device paired before keys were pinned.
  bool Handshake(const std::shared_ptr<net::SecureConn>& conn, const net::Address& addr, const DeviceInfo& dev);
  // Returns false when the pairing event ends the connection. `service_key`
  // is the key the service proved on this connection: pinned with the device.
  bool OnPairEvent(const waproto::PairEvent& ev, const std::string& service_key);
  void OnPairRef(const waproto::PairRef& ref, const std::string& identity);
  Ending OnConnectFailure(const waproto::ConnectFailure& failure);
  // Returns true when the response ends the session.
  bool Deliver(waproto::ServerFrame& frame);

  // EventQueue::Link: what the event queue asks of the connection.
  bool StoppingLocked() const override FL_REQUIRES(events_.mu_) { return stop_; }
  bool RequestWaitingLocked() const override FL_REQUIRES(events_.mu_) { return !pending_.empty(); }
  void CloseConnectionLocked() override FL_REQUIRES(events_.mu_) {
    if (conn_) conn_->Shutdown();
  }
  void SendAck(std::uint64_t seq) override FL_EXCLUDES(events_.mu_);

  base::Error Write(net::SecureConn& conn, const waproto::ClientFrame& frame);
  // Sends `frame` and waits for its response, the end of `ctx` or of the
  // connection. From a handler, fails with ErrEventBacklog once the
  // connection thread waits for room in the event queue (client.h, Bounds).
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

  // Connection state and waiting requests, under the state lock
  // (events_.mu_; see Locks).
  bool running_ FL_GUARDED_BY(events_.mu_) = false;                   // a connection thread works
  bool stop_ FL_GUARDED_BY(events_.mu_) = false;                      // it must end
  std::shared_ptr<net::SecureConn> conn_ FL_GUARDED_BY(events_.mu_);  // after Hello was sent
  // During the handshake, so that stopping can wake it.
  std::shared_ptr<net::SecureConn> handshaking_ FL_GUARDED_BY(events_.mu_);
  bool session_up_ FL_GUARDED_BY(events_.mu_) = false;        // Connected came on conn_
  std::shared_ptr<QRChannel> qr_ FL_GUARDED_BY(events_.mu_);  // open pairing channel
  std::uint64_t last_request_ FL_GUARDED_BY(events_.mu_) = 0;
  std::map<std::uint64_t, Pending*> pending_ FL_GUARDED_BY(events_.mu_);

  // One frame at a time on a connection.
  base::Mutex write_mu_;

  // The events, their handlers and the event thread's state; holds the
  // state lock.
  EventQueue events_;

  // Started by Start(); joined or detached by Close().
  std::thread event_thread_;
};

}  // namespace ferrylink::whatsapp
