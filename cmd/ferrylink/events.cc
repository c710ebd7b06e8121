#include "cmd/ferrylink/events.h"

namespace ferrylink::cmd {

core::Sink eventSink(protocol::Writer& out, const logging::Logger& log) {
  return [&out, &log](std::string_view type, const protocol::Payload& payload) {
    if (base::Error err = out.Send(type, "", payload)) log.Error("write event", {{"err", err}});
  };
}

}  // namespace ferrylink::cmd
