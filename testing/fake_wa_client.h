// An in-process stand-in for the WhatsApp library's client, for the
// adapter's tests and benchmark: what a real service cannot be made to do on
// demand, or a client without a service at all: events raised at will on the test's
// thread, pairing items pushed by hand, a logout the server refuses, a
// device whose deletion fails. The device underneath is the real one from
// session.db, seen through a wrapper that counts look-ups and can fail.
//
// Thread safety: every method may be called from any thread; Raise runs the
// handlers on the calling thread while holding the handler lock, as the
// library's event thread does.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/wa/client.h"
#include "whatsapp/client.h"
#include "whatsapp/message.h"
#include "whatsapp/qr.h"

namespace ferrylink::testing {

// The real device with counted look-ups and an optional failing Delete.
class FakeDevice final : public whatsapp::Device, whatsapp::ContactStore, whatsapp::LIDStore {
 public:
  explicit FakeDevice(std::shared_ptr<whatsapp::Device> real) : real_(std::move(real)) {}

  whatsapp::DeviceInfo Info() const override { return real_->Info(); }
  std::optional<whatsapp::JID> ID() const override { return real_->ID(); }
  whatsapp::JID LID() const override { return real_->LID(); }
  base::Error Save(const base::Context& ctx, const whatsapp::DeviceInfo& info) override {
    return real_->Save(ctx, info);
  }
  base::Error Delete(const base::Context& ctx) override {
    if (delete_error) return delete_error;
    return real_->Delete(ctx);
  }
  whatsapp::ContactStore& Contacts() override { return *this; }
  whatsapp::LIDStore& LIDs() override { return *this; }

  base::Result<whatsapp::ContactInfo> GetContact(const base::Context& ctx, const whatsapp::JID& jid) override {
    ++contact_lookups;
    if (lookup_error) return base::Fail(lookup_error);
    return real_->Contacts().GetContact(ctx, jid);
  }
  base::Error PutContactName(const base::Context& ctx, const whatsapp::JID& jid, const std::string& first,
                             const std::string& full) override {
    return real_->Contacts().PutContactName(ctx, jid, first, full);
  }
  base::Error PutPushNames(const base::Context& ctx, std::span<const whatsapp::PushNameEntry> names) override {
    return real_->Contacts().PutPushNames(ctx, names);
  }
  base::Error PutBusinessName(const base::Context& ctx, const whatsapp::JID& jid, const std::string& name) override {
    return real_->Contacts().PutBusinessName(ctx, jid, name);
  }
  base::Result<whatsapp::JID> GetPNForLID(const base::Context& ctx, const whatsapp::JID& lid) override {
    ++lid_lookups;
    if (lookup_error) return base::Fail(lookup_error);
    return real_->LIDs().GetPNForLID(ctx, lid);
  }
  base::Result<whatsapp::JID> GetLIDForPN(const base::Context& ctx, const whatsapp::JID& pn) override {
    ++lid_lookups;
    if (lookup_error) return base::Fail(lookup_error);
    return real_->LIDs().GetLIDForPN(ctx, pn);
  }
  base::Error PutLIDMappings(const base::Context& ctx, std::span<const whatsapp::LIDMapping> mappings) override {
    return real_->LIDs().PutLIDMappings(ctx, mappings);
  }

  // Set by the test before use.
  base::Error delete_error;
  base::Error lookup_error;
  std::atomic<int> contact_lookups = 0;
  std::atomic<int> lid_lookups = 0;

 private:
  std::shared_ptr<whatsapp::Device> real_;
};

class FakeClient final : public whatsapp::Client {
 public:
  explicit FakeClient(std::shared_ptr<whatsapp::Device> real)
      : device_(std::make_shared<FakeDevice>(std::move(real))) {}

  // ---- what the test drives ----

  // Runs the handlers on this thread, as the library's event thread would;
  // returns the first handler's refusal, after which no handler runs.
  base::Error Raise(const whatsapp::Event& ev) {
    std::lock_guard lock(handlers_mu_);
    for (const auto& h : handlers_) {
      if (base::Error err = h(ev)) return err;
    }
    return {};
  }
  // Pushes a pairing item to the open channel; false when none is open.
  bool Push(whatsapp::QRItem item) {
    auto ch = channel();
    if (!ch) return false;
    ch->Push(std::move(item));
    return true;
  }
  // Stores the device under `id` and pushes "success", as a scan does.
  bool PairAs(const whatsapp::JID& id, const whatsapp::JID& lid = {}) {
    whatsapp::DeviceInfo info = device_->Info();
    info.id = id;
    info.lid = lid;
    info.secret = "secret";
    if (device_->Save(base::Background(), info)) return false;
    return Push({.kind = whatsapp::kQRSuccess});
  }
  FakeDevice& device() { return *device_; }
  std::size_t handlers() {
    std::lock_guard lock(handlers_mu_);
    return handlers_.size();
  }

  // Scripted answers, set by the test before use.
  mutable std::mutex script_mu;
  base::Error connect_error;
  base::Error qr_error;
  base::Error logout_error;  // empty: the logout succeeds and deletes the device
  base::Error send_error;
  base::Error group_error;
  std::string group_name;
  base::Error parse_error;  // for every record whose id is `parse_fails_id`, or all when that is empty
  std::string parse_fails_id;

  // What the adapter did.
  std::atomic<int> connects = 0;
  std::atomic<int> disconnects = 0;
  std::atomic<bool> emit_full_sync = false;
  struct Sent {
    std::string to;
    waproto::Message content;
  };
  std::vector<Sent> sent() {
    std::lock_guard lock(script_mu);
    return sent_;
  }
  std::vector<waproto::AppStatePatch> patches() {
    std::lock_guard lock(script_mu);
    return patches_;
  }

  // ---- whatsapp::Client ----

  void AddEventHandler(whatsapp::EventHandler handler) override {
    std::lock_guard lock(handlers_mu_);
    handlers_.push_back(std::move(handler));
  }
  void RemoveEventHandlers() override {
    std::lock_guard lock(handlers_mu_);
    handlers_.clear();
  }
  base::Error Connect() override {
    std::lock_guard lock(script_mu);
    ++connects;
    if (connect_error) return connect_error;
    connected_ = true;
    return base::Error();
  }
  void Disconnect() override {
    std::shared_ptr<whatsapp::QRChannel> ch;
    {
      std::lock_guard lock(script_mu);
      ++disconnects;
      connected_ = false;
      ch = std::exchange(channel_, nullptr);
    }
    if (ch) ch->Close();
  }
  bool IsConnected() const override {
    std::lock_guard lock(script_mu);
    return connected_;
  }
  base::Result<std::shared_ptr<whatsapp::QRChannel>> GetQRChannel(const base::Context& ctx) override {
    if (device_->ID()) return base::Fail(whatsapp::ErrAlreadyLoggedIn());
    auto ch = std::make_shared<whatsapp::QRChannel>();
    {
      std::lock_guard lock(script_mu);
      if (qr_error) return base::Fail(qr_error);
      if (connected_) return base::Fail(whatsapp::ErrAlreadyConnected());
      channel_ = ch;
    }
    std::weak_ptr<whatsapp::QRChannel> weak = ch;
    qr_token_ = ctx.OnDone([weak] {
      if (auto c = weak.lock()) c->Close();
    });
    return ch;
  }
  base::Error Logout(const base::Context& ctx) override {
    if (!device_->ID()) return whatsapp::ErrNotLoggedIn();
    {
      std::lock_guard lock(script_mu);
      if (logout_error) return logout_error;
    }
    Disconnect();
    return device_->Delete(ctx);
  }
  base::Result<whatsapp::SendResponse> SendMessage(const base::Context&, const whatsapp::JID& chat,
                                                   const waproto::Message& content) override {
    std::lock_guard lock(script_mu);
    if (send_error) return base::Fail(send_error);
    sent_.push_back({chat.String(), content});
    return whatsapp::SendResponse{.id = "SENT" + std::to_string(sent_.size()),
                                  .timestamp = base::FromUnixMillis(1714636800000 + sent_.size())};
  }
  base::Result<whatsapp::events::Message> ParseWebMessage(const whatsapp::JID& chat,
                                                          const waproto::WebMessageInfo& record) override {
    {
      std::lock_guard lock(script_mu);
      if (parse_error && (parse_fails_id.empty() || record.key().id() == parse_fails_id)) {
        return base::Fail(parse_error);
      }
    }
    return whatsapp::ParseWebMessage(chat, record, device_->ID());
  }
  base::Result<whatsapp::GroupInfo> GetGroupInfo(const base::Context&, const whatsapp::JID& group) override {
    std::lock_guard lock(script_mu);
    if (group_error) return base::Fail(group_error);
    return whatsapp::GroupInfo{.jid = group, .name = group_name};
  }
  base::Error SendAppState(const base::Context&, const waproto::AppStatePatch& patch) override {
    std::lock_guard lock(script_mu);
    if (send_error) return send_error;
    patches_.push_back(patch);
    return base::Error();
  }
  whatsapp::Device& Store() override { return *device_; }
  void SetEmitAppStateEventsOnFullSync(bool emit) override { emit_full_sync = emit; }

 private:
  std::shared_ptr<whatsapp::QRChannel> channel() {
    std::lock_guard lock(script_mu);
    return channel_;
  }

  const std::shared_ptr<FakeDevice> device_;
  std::mutex handlers_mu_;
  std::vector<whatsapp::EventHandler> handlers_;
  bool connected_ = false;  // guarded by script_mu
  std::shared_ptr<whatsapp::QRChannel> channel_;
  base::Context::Registration qr_token_;
  std::vector<Sent> sent_;
  std::vector<waproto::AppStatePatch> patches_;
};

// The factory the adapter builds its clients with. It keeps every client it
// made, the newest last, so that the test can still look at a client the
// adapter has replaced.
class FakeLibrary {
 public:
  wa::LibraryClientFactory Factory() {
    return
        [this](std::shared_ptr<whatsapp::Device> device, std::shared_ptr<whatsapp::Logger>, whatsapp::ClientOptions) {
          auto c = std::make_shared<FakeClient>(std::move(device));
          std::lock_guard lock(mu_);
          clients_.push_back(c);
          return c;
        };
  }
  // The i-th client made (0 first).
  FakeClient& client(std::size_t i) {
    std::lock_guard lock(mu_);
    return *clients_.at(i);
  }
  FakeClient& newest() {
    std::lock_guard lock(mu_);
    return *clients_.back();
  }
  std::size_t made() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
};

}  // namespace ferrylink::testing
