// The adapter's session: opening session.db, the current library client,
// connecting, pairing, logging out and closing.
#include "internal/wa/client.h"

#include <any>
#include <filesystem>
#include <utility>

#include "internal/protocol/error.h"
#include "internal/store/store.h"
#include "internal/wa/client_internal.h"
#include "internal/wa/log.h"
#include "whatsapp/companion.h"
#include "whatsapp/pairing_kinds.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink::wa {

namespace {

using protocol::Errorf;

constexpr std::string_view kMemoryPath = ":memory:";
// How errors of the library's own stores name their file.
constexpr std::string_view kSessionFile = "session.db";

// The name and version under which the phone lists the linked device.
constexpr char kCompanionName[] = "Tallowmere";
constexpr whatsapp::OSVersion kCompanionVersion{0, 1, 0};

bool IsPasskeyKind(std::string_view kind) {
  for (std::string_view k : whatsapp::kQRPasskeyKinds) {
    if (kind == k) return true;
  }
  return false;
}

}  // namespace

base::Result<std::shared_ptr<Client>> Open(const base::Context& ctx, core::Updates& u, Options opt) {
  // Not owned: the aliasing pointer shares nothing.
  return Open(ctx, std::shared_ptr<core::Updates>(std::shared_ptr<void>(), &u), std::move(opt));
}

base::Result<std::shared_ptr<Client>> Open(const base::Context& ctx, std::shared_ptr<core::Updates> u, Options opt) {
  logging::Logger log = opt.Log;  // the default logger discards everything
  RouteProtobufLog(log);
  whatsapp::SetOSInfo(kCompanionName, kCompanionVersion);
  whatsapp::SetFullHistory(opt.FullHistory);

  std::string file = opt.SessionPath;
  if (file != kMemoryPath) {
    // Before the pool opens the file, so that it never exists with wider
    // permissions; SQLite gives the side files the main file's mode.
    base::Result<std::string> checked =
        opt.SessionDir != nullptr ? opt.SessionDir->PrepareDatabase(std::filesystem::path(file).filename().string())
                                  : base::PreparePrivateDatabase(file);
    if (!checked) return base::Fail(base::Error::Wrap("open session db", checked.error()));
    file = std::move(*checked);
  }
  auto db = base::sqlite::DB::Open(store::DSN(file));
  if (!db) return base::Fail(base::Error::Wrap("open session db", db.error()));

  auto container = whatsapp::NewSQLContainer(**db, "sqlite", NewLogger(log, kDatabaseModule, opt.LibraryLogLevel));
  if (!container) {
    (void)(*db)->Close();
    return base::Fail(base::Error::Wrap("open session db", container.error()));
  }
  if (base::Error err = (*container)->Upgrade(ctx)) {
    container->reset();
    (void)(*db)->Close();
    return base::Fail(base::Error::Wrap("upgrade session db", err));
  }

  std::shared_ptr<Client> c(
      new Client(std::move(opt), std::move(u), std::move(log), std::move(*db), std::move(*container)));
  auto device = c->container_->GetFirstDevice(ctx);
  if (!device) {
    // Nothing but the handle is open yet; Close releases it.
    (void)c->Close();
    return base::Fail(base::Error::Wrap("load device", device.error()));
  }
  auto cli = c->newClient(std::move(*device));
  {
    base::MutexLock lock(c->mu_);
    c->cli_ = std::move(cli);
  }
  return c;
}

Client::Client(Options opt, std::shared_ptr<core::Updates> u, logging::Logger log, std::unique_ptr<base::sqlite::DB> db,
               std::unique_ptr<whatsapp::Container> container)
    : opt_(std::move(opt)),
      receiver_(std::move(u)),
      u_(*receiver_),
      log_(std::move(log)),
      db_(std::move(db)),
      container_(std::move(container)) {}

Client::~Client() { (void)Close(); }

base::Error Client::Close() {
  if (closed_) return base::Error();
  closed_ = true;
  // The client stays current while it disconnects: a handler still running
  // asks for it.
  if (auto cli = client()) cli->Disconnect();
  int left = tasks_.Wait(opt_.TaskWait) + reports_->Wait(opt_.TaskWait);
  if (left > 0) log_.Warn("adapter tasks still running at close", {{"count", left}});
  std::shared_ptr<whatsapp::Client> last;
  {
    base::MutexLock lock(mu_);
    last = std::move(cli_);
  }
  // Released here, on the closing thread, before the database its device
  // reads goes.
  last.reset();
  return db_->Close();
}

std::shared_ptr<whatsapp::Client> Client::client() {
  base::MutexLock lock(mu_);
  return cli_;
}

std::shared_ptr<whatsapp::Client> Client::newClient(std::shared_ptr<whatsapp::Device> device) {
  LibraryClientFactory make = opt_.NewLibraryClient;
  if (!make) {
    make = [](std::shared_ptr<whatsapp::Device> d, std::shared_ptr<whatsapp::Logger> l,
              whatsapp::ClientOptions o) -> std::shared_ptr<whatsapp::Client> {
      return whatsapp::NewClient(std::move(d), std::move(l), std::move(o));
    };
  }
  whatsapp::ClientOptions lib;
  if (opt_.DeferWrites && opt_.SyncWrites) {
    lib.defer_syncs = [defer = opt_.DeferWrites, log = log_] {
      if (base::Error err = defer()) log.Warn("cannot defer store syncs", {{"err", err}});
    };
    lib.sync_before_ack = [receiver = receiver_, sync = opt_.SyncWrites] {
      base::Error err = sync();
      if (err) receiver->OnWriteFailed(err);
      return err;
    };
  }
  // Reported on a task the connection thread waits for, boundedly (see the
  // header); the receiver ignores the attempts of a device that only pairs.
  lib.on_connecting = [receiver = receiver_, reports = reports_, log = log_, bound = opt_.TaskWait](
                          std::optional<base::Instant> retryAt, bool lost) {
    if (!reports->Run([receiver, retryAt, lost] { receiver->OnConnecting(retryAt, lost); }, bound)) {
      log.Warn("connection report still running; reconnecting without it");
    }
  };
  // A history chunk queued behind the one being stored is converted
  // meanwhile, on the library's helper thread; the receiver still gets the
  // batches one by one on the event thread. Like the handler, the preparer
  // holds the adapter only while it runs.
  lib.prepare_history = [weak = weak_from_this()](const whatsapp::events::HistorySync& chunk) -> std::any {
    if (std::shared_ptr<Client> self = weak.lock()) {
      return EventHandling::convertHistory(*self, base::Background(), &chunk.data);
    }
    return {};
  };
  // The library's stores live in session.db.
  lib.on_refused = [receiver = receiver_](const base::Error& err) {
    receiver->OnWriteFailed(base::Error::Wrap(kSessionFile, err));
  };
  std::shared_ptr<whatsapp::Client> cli =
      make(std::move(device), NewLogger(log_, kClientModule, opt_.LibraryLogLevel), std::move(lib));
  cli->SetEmitAppStateEventsOnFullSync(true);
  // The handler holds the adapter while it runs, so one that the library
  // leaves running after Close finds everything it touches. An adapter
  // already gone refuses: the event comes again to the next one.
  cli->AddEventHandler([weak = weak_from_this()](const whatsapp::Event& ev) -> base::Error {
    if (std::shared_ptr<Client> self = weak.lock()) return EventHandling::handleEvent(*self, ev);
    return base::Canceled();
  });
  return cli;
}

void Client::resetDevice() {
  std::shared_ptr<whatsapp::Client> fresh = newClient(container_->NewDevice());
  std::shared_ptr<whatsapp::Client> old;
  {
    base::MutexLock lock(mu_);
    old = std::exchange(cli_, std::move(fresh));
  }
  // Waits for a handler of the old client that is still running (bounded by
  // the library); after this no further event of the old session reaches the
  // receiver. Dropping `old` below is safe: handlers hold a client only while
  // they read its stores, never across a receiver call, and this is never
  // the old client's event thread.
  if (old) old->RemoveEventHandlers();
}

// ---------------------------------------------------------------- session

bool Client::IsLoggedIn() { return client()->Store().ID().has_value(); }

bool Client::IsConnected() {
  auto cli = client();
  return cli->Store().ID().has_value() && cli->IsConnected();
}

base::Error Client::Connect(const base::Context&) {
  auto cli = client();
  if (!cli->Store().ID()) return Errorf(protocol::kCodeNotLoggedIn, "{}", protocol::kMsgNotLoggedIn);
  if (cli->IsConnected()) return base::Error();
  return cli->Connect();
}

void Client::Disconnect() { client()->Disconnect(); }

std::vector<std::string> Client::SelfChatIDs() {
  auto cli = client();
  std::vector<std::string> ids;
  if (auto own = cli->Store().ID()) ids.push_back(own->ToNonAD().String());
  if (whatsapp::JID lid = cli->Store().LID(); !lid.IsEmpty()) ids.push_back(lid.ToNonAD().String());
  return ids;
}

// ---------------------------------------------------------------- pairing

base::Error Client::StartPairing(const base::Context& ctx) {
  auto cli = client();
  if (cli->Store().ID()) return Errorf(protocol::kCodeAlreadyLoggedIn, "{}", protocol::kMsgAlreadyLoggedIn);
  // Still connected for an earlier pairing that did not finish.
  if (cli->IsConnected()) cli->Disconnect();
  auto items = cli->GetQRChannel(ctx);
  if (!items) return base::Error::Wrap("get qr channel", items.error());
  if (base::Error err = cli->Connect()) return base::Error::Wrap("connect for pairing", err);
  // The task owns everything it touches, so that Close may leave it behind
  // when the receiver blocks.
  auto done = std::make_shared<PairingDone>();
  {
    base::MutexLock lock(pairingMu_);
    pairing_ = done;
  }
  tasks_.Start([u = receiver_, log = log_, items = std::move(*items), cli, done] {
    runPairing(u.get(), log, items, cli);
    base::MutexLock lock(done->mu);
    done->done = true;
    done->cv.NotifyAll();
  });
  return base::Error();
}

void Client::runPairing(core::Updates* u, const logging::Logger& log, std::shared_ptr<whatsapp::QRChannel> items,
                        std::shared_ptr<whatsapp::Client> cli) {
  // Goes on after a success or a failure: the library closes the channel
  // after a final item, or when the pairing's token ends.
  while (auto item = items->Next()) {
    const std::string& kind = item->kind;
    if (kind == whatsapp::kQRCode) {
      u->OnQR(item->code, item->timeout);
    } else if (kind == whatsapp::kQRSuccess) {
      u->OnPaired();
    } else if (kind == whatsapp::kQRError) {
      // The library's text may carry phone numbers; the host sees it too.
      std::string reason = item->error ? logging::Redact(item->error.message()) : "error";
      cli->Disconnect();
      u->OnPairingFailed(reason);
    } else if (IsPasskeyKind(kind)) {
      log.Warn("passkey pairing is not supported, waiting for QR scan");
    } else {
      cli->Disconnect();
      u->OnPairingFailed(kind);
    }
  }
}

void Client::awaitPairingReport() {
  std::shared_ptr<PairingDone> pairing;
  {
    base::MutexLock lock(pairingMu_);
    pairing = pairing_;
  }
  if (!pairing) return;
  const auto until = std::chrono::steady_clock::now() + kPairedReportWait;
  base::MutexLock lock(pairing->mu);
  while (!pairing->done && pairing->cv.WaitUntil(pairing->mu, until)) {
  }
}

// ---------------------------------------------------------------- logout

base::Error Client::Logout(const base::Context& ctx) {
  auto cli = client();
  base::Error err = cli->Logout(ctx);
  if (err && !base::Is(err, whatsapp::ErrNotLoggedIn())) {
    log_.Warn("logout request failed, deleting local session", {{"err", err}});
    cli->Disconnect();
    if (base::Error del = cli->Store().Delete(ctx)) return base::Error::Wrap("delete session", del);
  }
  resetDevice();
  return base::Error();
}

}  // namespace ferrylink::wa
