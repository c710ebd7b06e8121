// An in-process stand-in for the WhatsApp library's client, for the
// adapter's tests and benchmark: what a real service cannot be made to do on
// demand, or a client without a service at all: events raised at will on the test's
// thread, pairing items pushed by hand, a logout the server refuses, a
// device whose deletion fails. The device underneath is the real one from
// session.db, seen through a wrapper that counts look-ups and can fail.
//
// It keeps the library's rules (whatsapp/client.h), so that what passes on
// the fake also holds on the real client:
// - Raise is the event thread: it runs a snapshot of the handlers on the
//   calling thread, in the order they were added, with no lock of the fake
//   held, and stops when the handlers are removed meanwhile.
// - From a handler, AddEventHandler and RemoveEventHandlers are refused with
//   an error record; Disconnect and Logout do not wait for handlers.
// - Elsewhere, RemoveEventHandlers and Disconnect wait for a running Raise
//   at most ClientOptions::handler_wait, then log an error record and go on.
// - IsConnected holds for a paired device only once its session is up: on
//   Connect (unless `hold_session`), on a pairing success over an open
//   connection, or when the test raises events::Connected.
//
// Thread safety: every method may be called from any thread; script_mu
// guards the scripted answers and what the adapter did, handlers_mu_ the
// handler list and the running Raise calls. Neither is held while a handler
// runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/time.h"
#include "internal/wa/client.h"
#include "whatsapp/client.h"
#include "whatsapp/events.h"
#include "whatsapp/logger.h"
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
  explicit FakeClient(std::shared_ptr<whatsapp::Device> real, std::shared_ptr<whatsapp::Logger> log = nullptr,
                      base::Duration handlerWait = whatsapp::ClientOptions{}.handler_wait)
      : device_(std::make_shared<FakeDevice>(std::move(real))),
        log_(log ? std::move(log) : whatsapp::NopLogger()),
        handler_wait_(handlerWait) {}

  // ---- what the test drives ----

  // Runs the handlers on this thread, as the library's event thread would
  // (see the top of this file). events::Connected brings the session up,
  // events::Disconnected and events::LoggedOut take it down, before the
  // handlers run, as the library's state changes before it raises them.
  // Returns the first handler's refusal, after which no handler runs.
  base::Error Raise(const whatsapp::Event& ev) {
    {
      std::lock_guard lock(script_mu);
      if (std::holds_alternative<whatsapp::events::Connected>(ev)) session_up_ = true;
      if (std::holds_alternative<whatsapp::events::Disconnected>(ev) ||
          std::holds_alternative<whatsapp::events::LoggedOut>(ev)) {
        session_up_ = false;
      }
    }
    std::shared_ptr<const HandlerList> list;
    std::uint64_t removals, ticket;
    {
      std::lock_guard lock(handlers_mu_);
      list = handlers_;
      removals = removals_;
      ticket = next_ticket_++;
      running_.insert(ticket);
    }
    const FakeClient* outer = std::exchange(raising_here_, this);
    base::Error refused;
    for (const auto& h : *list) {
      {
        std::lock_guard lock(handlers_mu_);
        if (removals_ != removals) break;
      }
      if ((refused = h(ev))) break;
    }
    raising_here_ = outer;
    std::lock_guard lock(handlers_mu_);
    running_.erase(ticket);
    handlers_cv_.notify_all();
    return refused;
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
    {
      // The pairing connection goes on as the new device's session.
      std::lock_guard lock(script_mu);
      session_up_ = connected_;
    }
    return Push({.kind = whatsapp::kQRSuccess});
  }
  FakeDevice& device() { return *device_; }
  std::size_t handlers() {
    std::lock_guard lock(handlers_mu_);
    return handlers_->size();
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
  // Connect leaves a paired device's session down until the test raises
  // events::Connected, as while the service has not accepted it yet.
  std::atomic<bool> hold_session = false;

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
    if (RefuseFromHandler("AddEventHandler")) return;
    std::lock_guard lock(handlers_mu_);
    auto list = std::make_shared<HandlerList>(*handlers_);
    list->push_back(std::move(handler));
    handlers_ = std::move(list);
  }
  void RemoveEventHandlers() override {
    if (RefuseFromHandler("RemoveEventHandlers")) return;
    {
      std::lock_guard lock(handlers_mu_);
      handlers_ = std::make_shared<const HandlerList>();
      ++removals_;
    }
    WaitForHandlers("remove event handlers");
  }
  base::Error Connect() override {
    bool paired = device_->ID().has_value();
    std::lock_guard lock(script_mu);
    ++connects;
    if (connect_error) return connect_error;
    connected_ = true;
    if (paired && !hold_session) session_up_ = true;
    return base::Error();
  }
  void Disconnect() override {
    std::shared_ptr<whatsapp::QRChannel> ch;
    {
      std::lock_guard lock(script_mu);
      ++disconnects;
      connected_ = false;
      session_up_ = false;
      ch = std::exchange(channel_, nullptr);
    }
    if (ch) ch->Close();
    if (raising_here_ != this) WaitForHandlers("disconnect");
  }
  bool IsConnected() const override {
    // Read before script_mu: the device has a lock of its own.
    bool paired = device_->ID().has_value();
    std::lock_guard lock(script_mu);
    return connected_ && (session_up_ || !paired);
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
  using HandlerList = std::vector<whatsapp::EventHandler>;

  std::shared_ptr<whatsapp::QRChannel> channel() {
    std::lock_guard lock(script_mu);
    return channel_;
  }

  // True (after an error record) when called from one of this client's
  // handlers.
  bool RefuseFromHandler(std::string_view what) {
    if (raising_here_ != this) return false;
    log_->Errorf("{} called from an event handler; ignored", what);
    return true;
  }

  // Waits for the Raise calls running now, at most handler_wait_; those
  // that start meanwhile see what the caller changed and are not waited for.
  void WaitForHandlers(std::string_view what) {
    std::unique_lock lock(handlers_mu_);
    const std::uint64_t before = next_ticket_;
    auto done = [&] { return running_.empty() || *running_.begin() >= before; };
    if (!handlers_cv_.wait_for(lock, handler_wait_, done)) {
      log_->Errorf("{}: an event handler is still running after {}; not waiting for it", what,
                   base::FormatDuration(handler_wait_));
    }
  }

  // The client whose handlers this thread runs now, if any.
  static inline thread_local const FakeClient* raising_here_ = nullptr;

  // Constant after construction.
  const std::shared_ptr<FakeDevice> device_;
  const std::shared_ptr<whatsapp::Logger> log_;
  const base::Duration handler_wait_;

  // Guarded by handlers_mu_.
  std::mutex handlers_mu_;
  std::condition_variable handlers_cv_;  // signalled when a Raise ends
  std::shared_ptr<const HandlerList> handlers_ = std::make_shared<const HandlerList>();
  std::uint64_t removals_ = 0;
  std::uint64_t next_ticket_ = 0;    // one for each Raise, in the order they start
  std::set<std::uint64_t> running_;  // the tickets of the Raise calls running now

  // Guarded by script_mu.
  bool connected_ = false;
  bool session_up_ = false;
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
    return [this](std::shared_ptr<whatsapp::Device> device, std::shared_ptr<whatsapp::Logger> log,
                  whatsapp::ClientOptions opt) {
      auto c = std::make_shared<FakeClient>(std::move(device), std::move(log), opt.handler_wait);
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      options_.push_back(std::move(opt));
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
  // The options the newest client was made with.
  whatsapp::ClientOptions newestOptions() {
    std::lock_guard lock(mu_);
    return options_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::vector<whatsapp::ClientOptions> options_;
};

}  // namespace ferrylink::testing
