// The core service: the one object per command between the command line or
// the serve loop above and the store and the WhatsApp adapter below. It
// enforces the rules the host sees (argument checks, read-only mode, session
// and connection state, error codes), answers requests from the store, writes
// what the network reports into the store, and hands events to its Sink.
//
// Ownership: the service shares the store with the command's environment,
// which closes the service first and the store afterwards; the attached
// Network is borrowed and must stay valid until Close has returned. The
// service is itself shared (Service::New): each background look-up holds it,
// so the look-up threads never outlive what they touch, and the last holder
// destroys it.
//
// Threads: request workers call the request operations concurrently; the
// adapter calls the Updates operations from the library's event threads and
// its own pairing and logout tasks; the service runs chat-name look-ups on
// a small set of background threads of its own (at most one look-up per
// chat at a time), counted so that Close and WaitIdle can wait for them;
// one thread of its own, started with the first mute that has an end and
// joined by Close, that announces each chat whose mute runs out; and with
// host events on (EnableHostEvents) one timer thread for
// "history_sync_done", which Close ends. No lock is held across a store or
// network call; the connection state's lock (connMu_) is held across the
// sink call of a "connection" event, so those events come in the order of
// the changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/core/unanswered.h"
#include "internal/core/version.h"
#include "internal/logging/logging.h"
#include "internal/model/model.h"
#include "internal/protocol/error.h"
#include "internal/protocol/records.h"
#include "internal/store/store.h"

namespace ferrylink::core {

// Receives every outgoing event: a type name ("chat_upsert", "message", ...)
// and its payload (std::monostate for none). Called synchronously on the
// thread that produced the event, from several threads at once; it must not
// block for long and must not call back into the service.
using Sink = std::function<void(std::string_view type, const protocol::Payload& payload)>;

// What the service needs of the WhatsApp adapter. Implementations must
// accept calls from any thread at once.
class Network {
 public:
  virtual ~Network() = default;

  // Sets the chat's archive state on the network; `last` is the chat's newest
  // stored message, if any.
  virtual base::Error Archive(const base::Context& ctx, std::string_view chatID, bool archived,
                              const std::optional<model::Message>& last) = 0;
  // Starts connecting with the existing session and returns; the connection
  // is reported later through Updates::OnConnected. Fails with code
  // "not_logged_in" without a session.
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual void Disconnect() = 0;
  // Answer at once from the adapter's state.
  virtual bool IsConnected() = 0;
  virtual bool IsLoggedIn() = 0;
  // Unlinks the device and removes the local session.
  virtual base::Error Logout(const base::Context& ctx) = 0;
  // The chat's display name; "" when none is known.
  virtual base::Result<std::string> ResolveChatName(const base::Context& ctx, std::string_view chatID,
                                                    bool isGroup) = 0;
  // The ids of the account's own chat; empty without a session.
  virtual std::vector<std::string> SelfChatIDs() = 0;
  // Sends a text and returns the sent message in the form to be stored.
  virtual base::Result<model::Message> SendText(const base::Context& ctx, std::string_view chatID,
                                                std::string_view text) = 0;
  // Starts QR pairing and returns; the pairing reports through OnQR,
  // OnPaired and OnPairingFailed and lives as long as `ctx`.
  virtual base::Error StartPairing(const base::Context& ctx) = 0;
};

// How the adapter reports what happens on the network. Implementations log
// and, where the host must know, emit. The reports that write return the
// empty error once what they brought is stored (or there was nothing to
// store), else why it could not be: the adapter then refuses the library
// event, which is not acknowledged and comes again. OnWriteFailed tells of
// a write the adapter's own stores could not make, for the same purpose.
class Updates {
 public:
  virtual ~Updates() = default;
  virtual base::Error OnChatCleared(std::string_view chatID, base::Instant upTo) = 0;
  virtual base::Error OnChatDeleted(std::string_view chatID, base::Instant upTo) = 0;
  virtual base::Error OnChatRenamed(std::string_view chatID, std::string_view name) = 0;
  virtual base::Error OnChatUpdate(const model::ChatUpdate& update) = 0;
  virtual void OnConnected() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnFatal(std::string_view code, std::string_view message) = 0;
  virtual base::Error OnHistorySync(const model::HistoryBatch& batch) = 0;
  virtual void OnLoggedOut(std::string_view reason) = 0;
  virtual base::Error OnMessage(const model::ChatUpdate& update, const model::Message& message) = 0;
  virtual base::Error OnMessageDeleted(std::string_view chatID, std::string_view messageID) = 0;
  virtual base::Error OnMessageEdited(std::string_view chatID, std::string_view messageID, std::string_view text) = 0;
  virtual void OnPaired() = 0;
  virtual void OnPairingFailed(std::string_view reason) = 0;
  virtual void OnQR(std::string_view code, base::Duration validity) = 0;
  // `err` names the file that could not be written ("session.db: ...").
  virtual void OnWriteFailed(const base::Error& err) = 0;

  // Reports that receivers may leave to these defaults.

  // The phone marked the chat unread; by default nothing changes.
  virtual base::Error OnChatMarkedUnread(std::string_view chatID) {
    (void)chatID;
    return {};
  }
  // The connection's course beside OnConnected, OnDisconnected and the
  // endings: an attempt to connect begins (`retryAt` empty), or, after a
  // failed attempt or a lost connection, the next one is due at `retryAt`.
  // `lost`: a session had been up, and its OnDisconnected comes from the
  // event thread, before or after this. Also reported while a device only
  // pairs. The default does nothing.
  virtual void OnConnecting(std::optional<base::Instant> /*retryAt*/, bool /*lost*/) {}
  // A temporary ban ended the session: `message` describes it, `until` is
  // its end when the service said. The default reports OnFatal with the
  // code "temporary_ban" and the message.
  virtual void OnBanned(std::string_view message, std::optional<base::Instant> /*until*/) {
    OnFatal(protocol::kCodeTemporaryBan, message);
  }
};

class Service final : public Updates, public std::enable_shared_from_this<Service> {
 public:
  // Missing parts get defaults: a discarding logger, the system clock, the
  // process's local time zone, a sink that drops events. `historyChats`: whether the chats of each history
  // chunk are read back and handed to the sink as "chat_upsert" events
  // before its "history_sync_progress"; a sink that has no use for them
  // (a terminal command's) spares the store a read of every one of a
  // chunk's chats, which is a twentieth of a large sync.
  static std::shared_ptr<Service> New(std::shared_ptr<store::Store> store, Sink sink, bool readOnly,
                                      logging::Logger log = {}, std::function<base::Instant()> now = nullptr,
                                      std::optional<base::TimeZone> loc = std::nullopt, bool historyChats = true);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs the network adapter (replacing any earlier one). `net` must
  // stay valid until Close has returned.
  void Attach(Network* net) FL_EXCLUDES(mu_);

  // ---- Session lifecycle ----

  // Connects when a session exists; otherwise logs and does nothing.
  base::Error Start(const base::Context& ctx);
  // Watches the stored mutes that end later, so that their ends are
  // announced ("chat_upsert"); a failed read is logged. serve calls it
  // before it takes requests; mutes reported later are watched as they
  // come.
  void WatchStoredMuteEnds(const base::Context& ctx);
  // Cancels the service's own token (ending a running pairing and the
  // background look-ups), stops the mute-end thread, disconnects the
  // network and waits for the look-ups. The service must not serve requests afterwards.
  void Close();
  // Waits until no background look-up is running.
  void WaitIdle();
  // With a session: connects if needed and returns true. Without: starts
  // pairing (under the service's own token) and returns false; "qr" events
  // follow. Of two concurrent calls at most one starts pairing; the other
  // fails with bad_request "pairing already in progress".
  base::Result<bool> Login(const base::Context& ctx) FL_EXCLUDES(mu_);
  // Unlinks the device, empties the store and emits "logged_out" with the
  // reason "user". When the network's logout fails nothing is emptied.
  base::Error Logout(const base::Context& ctx);
  base::Result<protocol::StatusResponse> Status(const base::Context& ctx);
  // A count that moves before every event that changes what Status says of
  // the session ("connected", "disconnected", "connection", "logged_out")
  // is handed to the sink. A reply computed while it read N may be written
  // only while it still reads N: otherwise an event written in between
  // would contradict it (serve's loop checks this under its writer's lock).
  std::uint64_t StatusEpoch() const { return statusEpoch_.load(std::memory_order_acquire); }
  // The connection's state as the host sees it (the status reply's
  // "connection" member).
  protocol::ConnectionEvent Connection() FL_EXCLUDES(mu_, connMu_);
  // Turns on the events only a host follows (serve calls it, before
  // Start; the terminal commands do without them): a "connection" event on
  // every change of the connection's state, one "error" (code "internal")
  // when the first connection fails, and "history_sync_done" once a
  // connection has been up without any event for `afterPairing` (the first
  // connection after a pairing) or `afterConnect` (any other): the phone
  // has then sent what it will send for now. Starts a timer thread, which
  // Close ends. The state itself is kept either way (Connection, Status).
  void EnableHostEvents(base::Duration afterPairing, base::Duration afterConnect) FL_EXCLUDES(connMu_, watch_->mu);

  // ---- Read requests ----

  base::Result<std::vector<model::Chat>> ListChats(const base::Context& ctx, bool includeArchived, std::int64_t limit);
  // The chats waiting for the user's reply (see the free function below).
  base::Result<std::vector<model::Chat>> Unanswered(const base::Context& ctx, base::Duration minAge,
                                                    base::Duration maxAge, bool groups, bool muted);
  // One chat as stored; bad_request "chat_id is required" for an empty id,
  // not_found "chat not found" for a chat the store does not hold.
  base::Result<model::Chat> GetChat(const base::Context& ctx, std::string_view chatID);
  // A page of the chat's messages. With `beforeID` the page continues
  // strictly before that message of the chat (time, then storage order)
  // whatever `before` says, which is still checked; an id the chat does not
  // hold is bad_request "before_id names no message of this chat".
  base::Result<std::vector<model::Message>> GetMessages(const base::Context& ctx, std::string_view chatID,
                                                        std::int64_t limit, std::string_view before,
                                                        std::string_view beforeID = {});
  base::Result<std::vector<model::ChatActivity>> GetActivity(const base::Context& ctx,
                                                             std::span<const std::string> chatIDs,
                                                             std::string_view since);
  // The stored messages holding every word of the query (store::Store::
  // SearchMessages), newest first. bad_request for a blank query, a limit
  // outside 0..1000 or a cursor not handed out; search_index_building while
  // an older store's index is being built; not_found for a chat_id that is
  // not stored.
  base::Result<protocol::SearchMessagesResponse> SearchMessages(const base::Context& ctx,
                                                                const protocol::SearchMessagesRequest& req);

  // ---- Write requests (refused unless writable) ----

  // Archives (archived absent or true) or unarchives the chat on the network,
  // then in the store; emits "chat_upsert" and returns the stored chat (an
  // empty record when it could not be read back).
  base::Result<model::Chat> ArchiveChat(const base::Context& ctx, std::string_view chatID,
                                        std::optional<bool> archived);
  // Sends the text exactly as given, stores it, emits "message" and
  // "chat_upsert", and returns the message as the network returned it.
  base::Result<model::Message> SendText(const base::Context& ctx, std::string_view chatID, std::string_view text);

  // ---- Updates ----

  // What a report stores is written under the service's own token, so
  // after Close began every write fails (with "context canceled") and the
  // event is refused quietly. A write that fails otherwise starts an outage:
  // the first failure emits one "error" event (code "internal"; the message
  // names the file and the cause, or for a history chunk is the fixed
  // "failed to store history sync"), later ones only log, and the next
  // write that succeeds ends the outage.
  base::Error OnChatCleared(std::string_view chatID, base::Instant upTo) override;
  base::Error OnChatDeleted(std::string_view chatID, base::Instant upTo) override;
  base::Error OnChatRenamed(std::string_view chatID, std::string_view name) override;
  base::Error OnChatUpdate(const model::ChatUpdate& update) override;
  void OnConnected() override;
  void OnDisconnected() override;
  void OnFatal(std::string_view code, std::string_view message) override;
  base::Error OnHistorySync(const model::HistoryBatch& batch) override;
  void OnLoggedOut(std::string_view reason) override;
  base::Error OnMessage(const model::ChatUpdate& update, const model::Message& message) override;
  base::Error OnMessageDeleted(std::string_view chatID, std::string_view messageID) override;
  base::Error OnMessageEdited(std::string_view chatID, std::string_view messageID, std::string_view text) override;
  void OnPaired() override;
  void OnPairingFailed(std::string_view reason) override;
  void OnQR(std::string_view code, base::Duration validity) override;
  void OnWriteFailed(const base::Error& err) override;
  void OnConnecting(std::optional<base::Instant> retryAt, bool lost) override FL_EXCLUDES(mu_, connMu_);
  // Emits "error" (code "temporary_ban"), with the ban's end as
  // "expires_at" when it is known, and stops the connection state.
  void OnBanned(std::string_view message, std::optional<base::Instant> until) override FL_EXCLUDES(connMu_);
  // Raises the chat's unread count to at least 1 and emits "chat_upsert".
  base::Error OnChatMarkedUnread(std::string_view chatID) override;

 private:
  // A chat-name look-up waiting for or running on a look-up thread.
  struct Lookup {
    std::string chatID;
    bool isGroup = false;
    Network* net = nullptr;
  };

  // The background look-ups: queued and running ones are counted (Close
  // and WaitIdle wait for the count to reach zero), each chat is queued or
  // running at most once, and at most kMaxLookupThreads threads run them.
  // The look-up threads reach it through the service they hold.
  struct Tasks {
    base::Mutex mu;
    base::CondVar idle;
    int running FL_GUARDED_BY(mu) = 0;  // look-ups queued or running
    int threads FL_GUARDED_BY(mu) = 0;  // look-up threads alive
    std::deque<Lookup> queue FL_GUARDED_BY(mu);
    std::set<std::string, std::less<>> chats FL_GUARDED_BY(mu);  // chats queued or running
  };
  static constexpr int kMaxLookupThreads = 4;

  Service(std::shared_ptr<store::Store> store, Sink sink, bool readOnly, logging::Logger log,
          std::function<base::Instant()> now, base::TimeZone loc, bool historyChats);

  // The attached network, or nullptr.
  Network* attached() FL_EXCLUDES(mu_);
  // The attached network, or the "network not attached" error.
  base::Result<Network*> network() FL_EXCLUDES(mu_);
  void setPairing(bool on) FL_EXCLUDES(mu_);
  void wipe(std::string_view reason);
  base::Result<Network*> writable();
  static base::Error mapStoreErr(const base::Error& err);
  void markSelf(std::span<model::Chat> chats);
  // Re-reads the chat and emits "chat_upsert"; an empty record when it
  // cannot be read (not stored: silently; other failures: logged).
  model::Chat emitChat(const base::Context& ctx, std::string_view chatID);
  // Queues a look-up of the chat's name unless one is queued or running
  // for it; a "chat_upsert" with the name follows when one is found.
  void resolveNameAsync(std::string chatID, bool isGroup);
  // Body of a look-up thread, which holds the service: runs queued look-ups
  // until none is left.
  void runLookups();
  void resolveName(const Lookup& lookup);
  void emit(std::string_view type, const protocol::Payload& payload = {}) const {
    if (type == "connected" || type == "disconnected" || type == "logged_out") bumpStatusEpoch();
    sink_(type, payload);
    noteActivity();
  }
  // Announces the chat with "chat_upsert" once its mute, which ends at
  // `mutedUntil` (Unix seconds), has run out; ends that are past, 0 (not
  // muted) and -1 (for good) need nothing, and ends more than a year ahead
  // are left to the next start.
  void watchMuteEnd(const std::string& chatID, std::int64_t mutedUntil);
  // Body of the mute-end thread: waits for the next end, announces it.
  void runMuteEnds();
  // Ends the mute-end thread and waits for it.
  void stopMuteEnds();
  // A report's store write failed: logs `what` with the error (and the
  // message id when there is one) and, for the first failure of an outage,
  // emits `event` (by default the error naming store.db). Returns `err` for
  // the report to return. Cancellation (the service is closing) is logged at
  // debug only; an update no store can keep (store::ErrNoChatID) is logged
  // (and `event` emitted) and skipped: the empty error, no outage.
  base::Error writeFailed(std::string_view what, const base::Error& err, std::string_view messageID = {},
                          std::optional<protocol::Error> event = std::nullopt);
  // Emits `event` when no outage is under way, and starts one.
  void announceOutage(protocol::Error event);
  // A report's store write succeeded (or had nothing to write): ends an outage.
  void writeSucceeded() { outage_.store(false, std::memory_order_relaxed); }

  void bumpStatusEpoch() const { statusEpoch_.fetch_add(1, std::memory_order_acq_rel); }
  mutable std::atomic<std::uint64_t> statusEpoch_{0};  // StatusEpoch

  // Constant after construction.
  const std::shared_ptr<store::Store> storeOwner_;
  store::Store& store_;  // *storeOwner_
  const Sink sink_;
  const bool readOnly_;
  const bool historyChats_;
  const logging::Logger log_;
  const std::function<base::Instant()> now_;
  const base::TimeZone loc_;
  base::Context baseCtx_;
  base::CancelFunc cancel_;
  const std::shared_ptr<Tasks> pending_;

  base::Mutex mu_;
  Network* net_ FL_GUARDED_BY(mu_) = nullptr;
  bool pairing_ FL_GUARDED_BY(mu_) = false;
  // ---- Connection state and the end of a history sync (connection.cc) ----

  // Moves to `next` and, unless `quiet`, nothing changed or host events
  // are off, emits it as a "connection" event. Leaving "online" ends the quiet-span watch;
  // reaching it starts one.
  void setConnection(protocol::ConnectionEvent next, bool quiet = false) FL_REQUIRES(connMu_);
  // Applies one report of OnConnecting.
  void applyConnecting(std::optional<base::Instant> retryAt) FL_REQUIRES(connMu_);
  // Applies the reports held back for a loss not yet reported.
  void flushConnecting() FL_REQUIRES(connMu_);
  static protocol::ConnectionEvent stoppedBy(std::string_view code, std::optional<base::Instant> until = std::nullopt);
  // Something was emitted: a running quiet-span watch starts again.
  void noteActivity() const FL_EXCLUDES(watch_->mu);

  // The quiet-span watch behind "history_sync_done", shared with its timer
  // thread. The thread touches nothing else of the service but copies of
  // the sink and the store, so it never holds the service itself.
  struct SyncWatch {
    base::Mutex mu;
    base::CondVar cv;
    bool enabled FL_GUARDED_BY(mu) = false;
    bool stop FL_GUARDED_BY(mu) = false;
    bool exited FL_GUARDED_BY(mu) = false;        // the timer thread has ended
    bool armed FL_GUARDED_BY(mu) = false;         // online and not yet done
    bool afterPairing FL_GUARDED_BY(mu) = false;  // the next done ends a pairing's sync
    base::Duration pairingSpan FL_GUARDED_BY(mu){};
    base::Duration connectSpan FL_GUARDED_BY(mu){};
    base::Duration span FL_GUARDED_BY(mu){};  // of the armed watch
    std::chrono::steady_clock::time_point quietUntil FL_GUARDED_BY(mu);
    std::int64_t chunks FL_GUARDED_BY(mu) = 0;
    std::thread timer;  // started by EnableHostEvents, joined by Close
  };
  // Stops the timer thread; waits for it a few seconds at most.
  void endWatch() FL_EXCLUDES(watch_->mu);

  // Held across the emission of a "connection" event, so that the events
  // come in the order of the changes. Taken after mu_ never; before
  // watch_->mu.
  base::Mutex connMu_;
  protocol::ConnectionEvent conn_ FL_GUARDED_BY(connMu_) = stoppedBy(protocol::kCodeNotLoggedIn);
  bool hostEvents_ FL_GUARDED_BY(connMu_) = false;        // EnableHostEvents was called
  bool upSinceStart_ FL_GUARDED_BY(connMu_) = false;      // online since Start or a reconnecting Login
  bool failureAnnounced_ FL_GUARDED_BY(connMu_) = false;  // the error of a failed first connection
  // Losses reported by OnConnecting less those reported by OnDisconnected.
  // While positive, OnConnecting's reports wait in `heldBack_`, so that the
  // host reads "disconnected" before the retry that follows it.
  int unreportedLosses_ FL_GUARDED_BY(connMu_) = 0;
  std::vector<std::optional<base::Instant>> heldBack_ FL_GUARDED_BY(connMu_);
  const std::shared_ptr<SyncWatch> watch_ = std::make_shared<SyncWatch>();

  // The last write a report made failed. Reports come mostly from the one
  // event thread; a race with a name look-up's write costs at most one
  // event more or less.
  std::atomic<bool> outage_ = false;

  // The mute ends to announce, by when (on the steady clock, so that a
  // clock set back or forth does not hold them up), and the thread that
  // announces them; the thread uses the service without holding it, which
  // Close and the destructor make safe by joining it.
  struct MuteEndQueue {
    base::Mutex mu;
    base::CondVar changed;
    std::multimap<std::chrono::steady_clock::time_point, std::string> ends FL_GUARDED_BY(mu);
    bool stopped FL_GUARDED_BY(mu) = false;
    std::thread thread FL_GUARDED_BY(mu);
  };
  MuteEndQueue mutes_;
};

}  // namespace ferrylink::core
