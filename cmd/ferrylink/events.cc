/*
 * Forwards service events to the protocol writer through a closure that logs failed sends.
 */
#include "cmd/ferrylink/events.h"

namespace ferrylink::cmd {

core::Sink eventSink(std::shared_ptr<protocol::Writer> out, std::shared_ptr<const logging::Logger> log) {
  return [out = std::move(out), log = std::move(log)](std::string_view type, const protocol::Payload& payload) {
    // The empty error tests false, so a successful send logs nothing.
    if (base::Error err = out->Send(type, "", payload)) log->Error("write event", {{"err", err}});
  };
}

}  // namespace ferrylink::cmd
