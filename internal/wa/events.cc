// Live events: what each library event becomes for the receiver.
#include <string>
#include <variant>

#include "internal/protocol/error.h"
#include "internal/wa/client.h"
#include "internal/wa/convert.h"

namespace ferrylink::wa {

namespace events = whatsapp::events;

// One overload per library event the adapter acts on; every other event
// falls to the template and is ignored.
struct Client::EventVisitor {
  Client& c;

  void operator()(const events::Connected&) const { c.u_.OnConnected(); }
  void operator()(const events::Disconnected&) const { c.u_.OnDisconnected(); }

  void operator()(const events::LoggedOut& e) const {
    std::string reason = e.on_connect ? LoggedOutReason(e.reason) : "logged_out";
    // Replacing the client removes its handlers, which waits for this very
    // handler: it must happen on a thread of its own. The task touches the
    // adapter only to replace the device, then just the receiver.
    c.tasks_.Start([&c = c, u = &c.u_, reason = std::move(reason)] {
      c.resetDevice();
      u->OnLoggedOut(reason);
    });
  }

  void operator()(const events::ConnectFailure& e) const { c.log_.Error("connect failure", {{"reason", e.reason}}); }
  void operator()(const events::ClientOutdated&) const {
    c.u_.OnFatal(protocol::kCodeClientOutdated, protocol::kMsgClientOutdated);
  }
  void operator()(const events::TemporaryBan& e) const {
    c.u_.OnFatal(protocol::kCodeTemporaryBan, BanText(e.code, e.expire));
  }
  void operator()(const events::StreamReplaced&) const {
    c.u_.OnFatal(protocol::kCodeStreamReplaced, protocol::kMsgStreamReplaced);
  }

  template <class Other>
  void operator()(const Other&) const {}
};

void Client::handleEvent(const whatsapp::Event& ev) { std::visit(EventVisitor{*this}, ev); }

}  // namespace ferrylink::wa
