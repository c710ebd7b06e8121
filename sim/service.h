// wa-sim's service side: accepts client connections on a loopback address,
// pairs new devices by QR reference, delivers each linked device's event
// queue at least once (acknowledged by seq, sent again after a reconnect,
// kept while the device is away) and answers the client's requests, as
// docs/wire.md describes. The control interface drives it through the
// public methods; each is safe to call from any thread.
//
// Threads: one accept thread; per connection a reader thread (Hello, acks,
// requests) and a writer thread, the only one that writes the socket
// (pairing frames, responses, queued events, endings). One mutex, mu_,
// guards the state, the sessions and the sent log; no socket I/O and no
// file I/O happens with it held, but for Conn::Shutdown, which never blocks
// and wakes a connection's blocked reader. cv_ is signalled on every
// change: writers and control waiters wait on it.
//
// Secrets: device secrets never travel after pairing: the handshake of
// each connection (whatsapp/net/secure_channel.h) proves them, under the
// service's static key, which the state holds (made on first start) and
// linked devices pin. Neither secrets, the key nor QR references are ever
// logged. Codes() hands the current references to
// the control interface, which is for the tests and the person driving
// the simulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "sim/account.h"
#include "sim/history.h"
#include "sim/phone.h"
#include "whatsapp/net/secure_channel.h"
#include "whatsapp/net/socket.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim {

class Service {
 public:
  struct Options {
    base::Duration qr_first = std::chrono::seconds(60);  // validity of the first QR reference
    base::Duration qr_next = std::chrono::seconds(20);   // validity of each later one
    int qr_count = 6;                                    // references before "timeout"
    std::optional<base::Duration> auto_scan;             // scan this long after the first code shows
    HistoryOptions history;                              // `full` is taken from each device's Hello
    std::string state_path;                              // "" -> Save needs a path
  };

  // Makes the service's static key when `state` has none.
  Service(State state, Options opt, logging::Logger log);
  // Stops if still running.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on a loopback address (port 0 picks one) and starts accepting.
  base::Error Start(const whatsapp::net::Address& listen);
  const whatsapp::net::Address& address() const { return address_; }
  // The public half of the service's static key, which devices pin.
  const std::string& public_key() const { return key_.public_key; }
  // Closes the listener and every connection and joins every thread.
  // Control waiters return an error. Idempotent.
  void Stop();

  // --- The phone. `fn` runs with the lock held; when it succeeds its event
  // goes into the queue of every linked device. Returns fn's result.
  using PhoneAction = std::function<base::Result<waproto::Event>(Phone&)>;
  base::Result<waproto::Event> Act(const PhoneAction& fn);

  // --- Pairing.
  struct Code {
    std::uint64_t connection = 0;
    std::string ref;
    int number = 0;  // 1 for the first reference of the connection
    int count = 0;   // references it will show in all
    base::Duration remaining{};
  };
  // The reference each pairing connection currently shows.
  std::vector<Code> Codes() const;
  // Scans `ref` (a current reference), or the newest pairing's current one
  // when `ref` is empty: links a new device and queues its history.
  // Returns the new device's id. Errors: "no pairing in progress",
  // "no pairing shows this code".
  base::Result<std::string> Scan(const std::string& ref);
  // Sends a failing PairEvent (or a passkey request/confirmation, which does
  // not end pairing) to the newest pairing connection.
  base::Error FailPairing(const std::string& kind, const std::string& text);

  // --- Device endings. `device` "" names the most recently linked device.
  // Each returns the device id it acted on.
  // Unlinks the device; when connected it receives LoggedOutEvent{reason},
  // otherwise its next connection gets LoggedOutEvent{reason, on_connect}
  // in place of Connected. The reason is passed on as given.
  base::Result<std::string> Logout(const std::string& device, int reason);
  // Bans for `expire_seconds` (0: until Unban). A connected device receives
  // the ban event and is closed; connections during the ban get it again.
  base::Result<std::string> Ban(const std::string& device, int code, std::int64_t expire_seconds);
  base::Result<std::string> Unban(const std::string& device);
  // The connected device receives StreamReplacedEvent and is closed.
  base::Result<std::string> Replace(const std::string& device);
  // Closes the device's connection without a word (as a network loss would).
  base::Result<std::string> Drop(const std::string& device);
  // Closes every connection, pairing ones included; returns how many.
  int DropAll();
  // While set, connected clients get ClientOutdatedEvent and new ones are refused.
  void SetOutdated(bool outdated);
  // While refusing, every Hello gets ConnectFailure{code, message}.
  void Refuse(int code, const std::string& message);
  void AcceptConnections();

  // --- Reports.
  nlohmann::ordered_json Devices() const;
  // Entries from number `since` (0-based) on: what the devices sent.
  nlohmann::ordered_json Sent(std::size_t since) const;
  nlohmann::ordered_json Status() const;
  // The summary of one chat, or an error when there is none.
  base::Result<nlohmann::ordered_json> ChatSummary(const std::string& chat) const;

  // Writes the state (account, devices, queues) to `path`, or to the
  // configured state path when `path` is empty. Returns the path written.
  base::Result<std::string> Save(const std::string& path);
  // Saves to the configured state path if there is one; failures are logged.
  void SaveIfConfigured();

  // Blocks until `what` holds or `timeout` passes ("timed out waiting for
  // connected"). Conditions: "qr" (a pairing shows its count-th reference),
  // "connected" / "disconnected" / "acked" (the device, or with `device` ""
  // any device for connected and every device otherwise), "sent" (count
  // entries in the sent log), "linked" (count devices linked), "connections"
  // (count connections accepted since start).
  base::Error Wait(const std::string& what, const std::string& device, std::size_t count, base::Duration timeout);

 private:
  struct Session;
  using Clock = std::chrono::steady_clock;

  void AcceptLoop();
  void ReaderLoop(const std::shared_ptr<Session>& s);
  void WriterLoop(const std::shared_ptr<Session>& s);
  void HandleHelloLocked(Session& s, const waproto::Hello& hello) FL_REQUIRES(mu_);
  void HandleRequestLocked(Session& s, const waproto::ClientFrame& f) FL_REQUIRES(mu_);
  void AckLocked(Session& s, std::uint64_t seq) FL_REQUIRES(mu_);
  // Advances a pairing connection: rotates references, applies a scan or a
  // failure, times out. Returns when the writer should wake next.
  std::optional<Clock::time_point> StepPairingLocked(Session& s, bool& scanned) FL_REQUIRES(mu_);
  // Links a new device for the pairing session and queues its app state and
  // history, all under mu_ (see the note in the definition).
  std::string LinkDeviceLocked(Session& s) FL_REQUIRES(mu_);
  void BroadcastLocked(const waproto::Event& ev, const std::string& except) FL_REQUIRES(mu_);
  // Queues the event for the device under the next seq. An event too large
  // for a frame is logged and left out: sent, it would make the device drop
  // the connection, and again after every reconnect.
  void EnqueueLocked(LinkedDevice& d, waproto::Event ev) FL_REQUIRES(mu_);
  // The same for a frame that already holds its event (a history chunk);
  // sets its seq.
  void EnqueueFrameLocked(LinkedDevice& d, waproto::ServerFrame& f) FL_REQUIRES(mu_);
  // Appends a frame to the session's outbox; one too large for the wire is
  // logged and left out.
  void PushLocked(Session& s, const waproto::ServerFrame& f) FL_REQUIRES(mu_);
  // Sends `last` after the rest of the outbox, then closes the connection.
  void CloseAfterLocked(Session& s, const waproto::ServerFrame& last) FL_REQUIRES(mu_);
  // Makes `s` the device's connection: Connected, then its queue from the start.
  void GoOnlineLocked(Session& s, const LinkedDevice& d) FL_REQUIRES(mu_);
  // Ends the session with `ending` (no seq, never queued) after its outbox.
  void EndSessionLocked(Session& s, const waproto::Event& ending) FL_REQUIRES(mu_);
  base::Result<LinkedDevice*> ResolveLocked(const std::string& device) FL_REQUIRES(mu_);
  LinkedDevice* FindDeviceLocked(const std::string& jid) FL_REQUIRES(mu_);
  Session* OnlineSessionLocked(const std::string& jid) const FL_REQUIRES(mu_);
  // True when the device ("" any device) has a connection that is online.
  bool AnyOnlineLocked(const std::string& device) const FL_REQUIRES(mu_);
  bool ConditionLocked(const std::string& what, const std::string& device, std::size_t count, base::Error& err) const
      FL_REQUIRES(mu_);
  std::string RandomBytes(std::size_t n) FL_REQUIRES(mu_);

  // Constant after construction.
  const Options opt_;
  const logging::Logger log_;
  whatsapp::net::KeyPair key_;

  // Set by Start, read-only afterwards.
  whatsapp::net::Address address_;
  std::unique_ptr<whatsapp::net::Listener> listener_;
  std::thread accept_thread_;

  // Serialises saves so that the last state taken is the last one written;
  // taken before mu_, never while holding it.
  base::Mutex save_mu_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  State state_ FL_GUARDED_BY(mu_);
  Phone phone_ FL_GUARDED_BY(mu_);
  std::list<std::shared_ptr<Session>> sessions_ FL_GUARDED_BY(mu_);
  std::vector<nlohmann::ordered_json> sent_ FL_GUARDED_BY(mu_);
  std::uint64_t next_session_id_ FL_GUARDED_BY(mu_) = 1;
  std::uint64_t connections_ FL_GUARDED_BY(mu_) = 0;
  std::optional<std::pair<int, std::string>> refusing_ FL_GUARDED_BY(mu_);
  bool outdated_ FL_GUARDED_BY(mu_) = false;
  bool stopping_ FL_GUARDED_BY(mu_) = false;
};

}  // namespace ferrylink::sim
