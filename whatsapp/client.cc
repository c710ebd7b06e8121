/*
 * Builds the client over the wire and gives the program its sentinel errors and the configured
 * server address. NewClient starts a shared WireClient and returns it inside a handle that
 * forwards each Client call unchanged, so locking, waiting and error results are those of the
 * WireClient. The handle adds one thing, the close on destruction. Shared ownership below a unique
 * handle lets the state outlast the program's reference.
 */
#include "whatsapp/client.h"

#include <cstdlib>

#include "whatsapp/wire_client.h"

namespace ferrylink::whatsapp {

const base::Error& ErrNotLoggedIn() {
  // Built on the first call, which the language makes safe from several threads, and then the same
  // object for each caller, so the returned reference stays valid while the program runs.
  static const base::Error err = base::Error::Sentinel("not logged in");
  return err;
}

const base::Error& ErrNotConnected() {
  static const base::Error err = base::Error::Sentinel("not connected");
  return err;
}

const base::Error& ErrAlreadyLoggedIn() {
  static const base::Error err = base::Error::Sentinel("already logged in");
  return err;
}

const base::Error& ErrAlreadyConnected() {
  static const base::Error err = base::Error::Sentinel("already connected");
  return err;
}

const base::Error& ErrEventBacklog() {
  static const base::Error err = base::Error::Sentinel("event backlog full");
  return err;
}

base::Result<net::Address> ServerAddressFromEnv() {
  const char* value = std::getenv(kServerEnv);
  // The null test must come first: getenv returns null for an unset name. The view borrows the
  // environment's storage, so it is parsed at once and not kept.
  std::string_view text = (value == nullptr || *value == '\0') ? kDefaultServer : value;
  auto addr = net::ParseLoopbackAddress(text);
  if (!addr) return base::Fail(base::Error::Wrap(kServerEnv, addr.error()));
  return addr;
}

namespace {

// The program's reference to a WireClient: destroying it closes the client,
// whose state lives on while its event thread still needs it.
class WireClientHandle final : public Client {
 public:
  explicit WireClientHandle(std::shared_ptr<WireClient> c) : c_(std::move(c)) {}
  // The body runs before members are destroyed, so c_ still holds the client during Close.
  ~WireClientHandle() override { c_->Close(); }

  void AddEventHandler(EventHandler handler) override { c_->AddEventHandler(std::move(handler)); }
  void RemoveEventHandlers() override { c_->RemoveEventHandlers(); }
  base::Error Connect() override { return c_->Connect(); }
  void Disconnect() override { c_->Disconnect(); }
  bool IsConnected() const override { return c_->IsConnected(); }
  base::Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx) override {
    return c_->GetQRChannel(ctx);
  }
  base::Error Logout(const base::Context& ctx) override { return c_->Logout(ctx); }
  base::Result<SendResponse> SendMessage(const base::Context& ctx, const JID& chat,
                                         const waproto::Message& content) override {
    return c_->SendMessage(ctx, chat, content);
  }
  base::Result<events::Message> ParseWebMessage(const JID& chat, const waproto::WebMessageInfo& record) override {
    return c_->ParseWebMessage(chat, record);
  }
  base::Result<GroupInfo> GetGroupInfo(const base::Context& ctx, const JID& group) override {
    return c_->GetGroupInfo(ctx, group);
  }
  base::Error SendAppState(const base::Context& ctx, const waproto::AppStatePatch& patch) override {
    return c_->SendAppState(ctx, patch);
  }
  Device& Store() override { return c_->Store(); }
  void SetEmitAppStateEventsOnFullSync(bool emit) override { c_->SetEmitAppStateEventsOnFullSync(emit); }

 private:
  // Set once and never reseated, so concurrent calls can read the pointer without a lock.
  const std::shared_ptr<WireClient> c_;
};

}  // namespace

// A null `log` is replaced by NopLogger().
std::unique_ptr<Client> NewClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, ClientOptions options) {
  return std::make_unique<WireClientHandle>(
      WireClient::Start(std::move(device), log ? std::move(log) : NopLogger(), std::move(options)));
}

}  // namespace ferrylink::whatsapp
