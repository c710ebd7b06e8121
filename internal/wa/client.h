// The WhatsApp adapter: the one object through which the program reaches
// WhatsApp. It owns session.db and the library client on it, implements the
// core Network (connect, pair, log out, send, archive, names) and turns what
// the library reports into calls on a core Updates receiver.
//
// Ownership. The Client owns the session database handle, the library's
// device container on it and the current library client. It is shared
// (Open returns a std::shared_ptr): the logged-out task and each library
// client's event handler hold it while they use it, so whatever of the
// adapter they touch stays alive until they are done, also after Close.
// The Updates receiver is shared the same way when Open is given a
// std::shared_ptr; a receiver given by reference is borrowed and must then
// stay valid until every task and handler has ended. Records handed to the
// receiver are values.
//
// Threads that come in:
//  - callers of the Network methods (the service's request workers and
//    background look-ups), any number at once;
//  - the library client's event thread, which runs EventHandling::
//    handleEvent (client_internal.h) for every event and, from there, calls
//    the receiver synchronously;
//  - the event thread's helper, which converts the history chunk queued
//    behind the one being stored (EventHandling::convertHistory, through
//    whatsapp::ClientOptions::prepare_history). It reads the library
//    client's stores and never calls the receiver: each batch still
//    reaches OnHistorySync on the event thread, in order, and is
//    acknowledged only once the receiver stored it. It holds the adapter
//    like the handler does;
//  - the pairing task, one thread per successful StartPairing: it takes the
//    pairing items and calls OnQR, OnPaired and OnPairingFailed;
//  - the logged-out task, one thread per logged-out event: it replaces the
//    device (resetDevice) and then calls OnLoggedOut. Replacing the client
//    removes its event handlers, which waits for a running handler, so it
//    cannot happen on the event thread itself.
//  - a connection report, one thread per report of the library's
//    connection thread (ClientOptions::on_connecting): it calls
//    OnConnecting while the connection thread waits for it, at most
//    opt.TaskWait, so that a receiver stuck on its output cannot hold up
//    Disconnect for longer.
// The receiver must accept calls from all of these at any time.
//
// Locks. mu_ guards cli_ and nothing else. It is held only to read or swap
// the pointer, never across a library call; every operation takes the
// current client once (client()) and then works on that client. The pairing
// and logged-out tasks are threads the Client owns: Close waits for them.
//
// Errors. Failures the host is meant to understand are protocol errors
// (codes "not_logged_in", "already_logged_in", "bad_request"); everything
// else is the library's or the database's error, wrapped with a short
// lower-case context where it arises ("open session db: ...").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/private_dir.h"
#include "internal/base/sqlite.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/core/service.h"
#include "internal/logging/logging.h"
#include "internal/model/model.h"
#include "internal/wa/tasks.h"
#include "whatsapp/jid.h"
#include "whatsapp/logger.h"
#include "whatsapp/qr.h"
#include "whatsapp/store.h"

// The library's client (whatsapp/client.h) stays out of this header: it
// brings the wire's protobuf types, which the adapter's users never see.
namespace ferrylink::whatsapp {
class Client;
struct ClientOptions;
}  // namespace ferrylink::whatsapp

namespace ferrylink::wa {

class EventHandling;

// Builds the library client for `device`, logging through `log`. The seam
// through which tests put an in-process fake in place of the wire client.
// `options` carries what the adapter asks of the client (the group commit
// of Options::DeferWrites and SyncWrites); a factory may add its own
// settings, and a fake may ignore it.
using LibraryClientFactory = std::function<std::shared_ptr<whatsapp::Client>(
    std::shared_ptr<whatsapp::Device> device, std::shared_ptr<whatsapp::Logger> log, whatsapp::ClientOptions options)>;

// How long Close waits for the adapter's own tasks by default.
inline constexpr base::Duration kDefaultTaskWait = std::chrono::seconds(10);

struct Options {
  // Path of session.db. The file, in a directory only its owner can change,
  // and its -wal, -shm and -journal side files are checked and made readable
  // and writable by the owner only before the database is opened
  // (base::PrivateDir has the rule). ":memory:" opens a private in-memory
  // database.
  std::string SessionPath;
  // The directory SessionPath lies directly in, held open by the caller, or
  // null: Open then opens SessionPath's directory itself. Must outlive Open.
  const base::PrivateDir* SessionDir = nullptr;
  // Ask the phone for its full history when pairing.
  bool FullHistory = false;
  // The program's logger; the default one discards every record.
  logging::Logger Log;
  // The lowest level of the library's own records that is passed on.
  int LibraryLogLevel = logging::kWarn;
  // Group commit of what the receiver stores (both or neither; see
  // whatsapp::ClientOptions::sync_before_ack). The library client calls
  // DeferWrites on its event thread before it hands the first of a run of
  // events to the receiver, and SyncWrites there after the run; it
  // acknowledges the events to the service only once SyncWrites succeeded.
  // A failure of DeferWrites is logged, and the writes then wait for the
  // disk one by one as without these. A failure of SyncWrites (whose error
  // names the file) refuses the run's events and is reported to the
  // receiver's OnWriteFailed, as is a failed write of the library's own
  // stores in session.db.
  std::function<base::Error()> DeferWrites;
  std::function<base::Error()> SyncWrites;

  // Test seams.
  // Builds each library client; empty: whatsapp::NewClient with its default
  // options (the server from WHATSAPP_SERVER).
  LibraryClientFactory NewLibraryClient;
  // How long Close waits for a pairing or logged-out task that is stuck in a
  // call to the receiver before it leaves the task behind.
  base::Duration TaskWait = kDefaultTaskWait;
};

class Client;

// Opens the adapter on opt.SessionPath with `u` as its receiver: sets the
// library's process-wide companion name ("Tallowmere" 0.1.0) and full-history
// flag, opens session.db, creates or migrates the library's tables under
// `ctx` and loads the stored device (or a fresh one). Starts no connection.
// Errors: "open session db: <cause>", "upgrade session db: <cause>",
// "load device: <cause>"; nothing stays open then. The adapter shares `u`.
base::Result<std::shared_ptr<Client>> Open(const base::Context& ctx, std::shared_ptr<core::Updates> u, Options opt);
// The same with a borrowed receiver, which must outlive every task and
// handler of the adapter (tests that keep theirs on the stack).
base::Result<std::shared_ptr<Client>> Open(const base::Context& ctx, core::Updates& u, Options opt);

class Client final : public core::Network, public std::enable_shared_from_this<Client> {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes when Close was not called.
  ~Client() override;

  // Disconnects the current client, waits for the pairing and logged-out
  // tasks, releases the library client and closes session.db; returns the
  // error of closing the database. Nothing may be called afterwards.
  //
  // Bounds: a handler stuck in a receiver call (a host that stopped reading
  // what the program writes) is waited for at most the library's handler
  // wait (ClientOptions::handler_wait, 5 seconds by default), by Disconnect
  // and again by the release of the client; the handler is then left to
  // return by itself, and each of its branches ends with that receiver call.
  // A task of the adapter stuck in a receiver call is waited for at most
  // opt.TaskWait (10 seconds by default) and then left running; it holds
  // what it touches (the adapter, the receiver), so nothing it uses goes
  // away under it.
  base::Error Close();

  // ---- Session (core::Network) ----

  // True when the current device has its own id (it is paired).
  bool IsLoggedIn() override;
  // True when the device is paired and the library reports a connection; a
  // client connected only for pairing counts as not connected.
  bool IsConnected() override;
  // Starts connecting with the stored session through the library's own
  // background token (`ctx` only bounds the call) and returns; "connected"
  // arrives later as OnConnected. Succeeds at once when already connected.
  // Fails with not_logged_in "not logged in" on an unpaired device.
  base::Error Connect(const base::Context& ctx) override;
  void Disconnect() override;
  // Starts QR pairing on an unpaired device and returns once the pairing
  // task runs; the outcome comes through OnQR, OnPaired and
  // OnPairingFailed. `ctx` bounds the whole pairing. Errors:
  // already_logged_in "already logged in", "get qr channel: <cause>",
  // "connect for pairing: <cause>".
  base::Error StartPairing(const base::Context& ctx) override;
  // Unlinks the device and leaves the adapter on a fresh, unpaired device.
  // When the server cannot be told, the local session is deleted anyway
  // (logged at warn); fails only when that deletion fails ("delete session:
  // <cause>"), and then the current device stays.
  base::Error Logout(const base::Context& ctx) override;
  // The account's own chat ids without device part: the phone-number id,
  // then the hidden-user id when there is one; empty when unpaired.
  std::vector<std::string> SelfChatIDs() override;

  // ---- Chats and actions (core::Network) ----

  // The chat's display name: for a group (by the flag, not the id) the
  // group's name from the server, else the best stored contact name, "" when
  // none is known. Errors: bad_request "invalid chat_id"; for a group, the
  // library's error.
  base::Result<std::string> ResolveChatName(const base::Context& ctx, std::string_view chatID, bool isGroup) override;
  // Sends the chat's archive state to the phone as an app-state patch keyed
  // to `last`, the chat's newest stored message. Errors: bad_request
  // "invalid chat_id" or the library's error.
  base::Error Archive(const base::Context& ctx, std::string_view chatID, bool archived,
                      const std::optional<model::Message>& last) override;
  // Sends `text` as a plain text message and returns it as it is to be
  // stored: ChatID exactly as given, the library's message id and server
  // time, the own id as sender. Errors: bad_request "invalid chat_id" or the
  // library's error.
  base::Result<model::Message> SendText(const base::Context& ctx, std::string_view chatID,
                                        std::string_view text) override;

 private:
  friend base::Result<std::shared_ptr<Client>> Open(const base::Context& ctx, std::shared_ptr<core::Updates> u,
                                                    Options opt);

  Client(Options opt, std::shared_ptr<core::Updates> u, logging::Logger log, std::unique_ptr<base::sqlite::DB> db,
         std::unique_ptr<whatsapp::Container> container);

  // The current library client.
  std::shared_ptr<whatsapp::Client> client() FL_EXCLUDES(mu_);
  // A new library client on `device` with the adapter's handler; neither
  // connects nor takes mu_.
  std::shared_ptr<whatsapp::Client> newClient(std::shared_ptr<whatsapp::Device> device);
  // Puts a client on a fresh device in place of the current one and removes
  // the old client's handlers, so that no event of the old session reaches
  // the receiver after it returns (unless an old handler is stuck in the
  // receiver beyond the library's handler wait: that one call may still
  // finish later). Never called on a library event thread.
  void resetDevice() FL_EXCLUDES(mu_);

  // The pairing task's loop over `items`, on `cli`.
  static void runPairing(core::Updates* u, const logging::Logger& log, std::shared_ptr<whatsapp::QRChannel> items,
                         std::shared_ptr<whatsapp::Client> cli);

  // ---- Events and history sync (library event threads) ----

  // What the adapter makes of the library's events and history chunks
  // (client_internal.h): it reads the receiver, the logger, the tasks and
  // the current client.
  friend class EventHandling;

  // ---- Ids and names ----

  // `id` without device part, or the phone-number id of a hidden-user id
  // when the library knows it.
  whatsapp::JID canonical(const base::Context& ctx, const whatsapp::JID& id);
  // The best stored name of `id` (also under its hidden-user id); "".
  std::string contactName(const base::Context& ctx, const whatsapp::JID& id);

  // Set at construction.
  const Options opt_;
  const std::shared_ptr<core::Updates> receiver_;
  core::Updates& u_;  // *receiver_
  const logging::Logger log_;
  const std::unique_ptr<base::sqlite::DB> db_;
  const std::unique_ptr<whatsapp::Container> container_;

  base::Mutex mu_;
  std::shared_ptr<whatsapp::Client> cli_ FL_GUARDED_BY(mu_);

  // The pairing and logged-out tasks.
  Tasks tasks_;
  // The connection reports; shared with the library clients' connection
  // threads, which may report while a client is being replaced.
  const std::shared_ptr<Tasks> reports_ = std::make_shared<Tasks>();

  // Whether the newest pairing task has ended. A paired client raises
  // "connected" on its event thread while the pairing task still reports
  // the success from its queue; the event waits for that report (a moment,
  // at most kPairedReportWait), so that "paired" always comes first.
  struct PairingDone {
    base::Mutex mu;
    base::CondVar cv;
    bool done FL_GUARDED_BY(mu) = false;
  };
  static constexpr base::Duration kPairedReportWait = std::chrono::seconds(5);
  void awaitPairingReport() FL_EXCLUDES(pairingMu_);
  base::Mutex pairingMu_;
  std::shared_ptr<PairingDone> pairing_ FL_GUARDED_BY(pairingMu_);

  // Touched only by the thread that closes.
  bool closed_ = false;
};

}  // namespace ferrylink::wa
