// The serve command's event sink: the service's events as envelopes on the
// protocol writer.
#pragma once

#include <memory>

#include "internal/core/service.h"
#include "internal/logging/logging.h"
#include "internal/protocol/writer.h"

namespace ferrylink::cmd {

// A sink that sends each event with Writer::Send, without an id. A failed
// send is logged as "write event" (error, "err") through `*log` and dropped;
// the service never hears of it. The sink shares ownership of both, so it
// stays usable for as long as anything may still call it; `*log` is read at
// each call and may be filled in after the sink is made, before any event.
core::Sink eventSink(std::shared_ptr<protocol::Writer> out, std::shared_ptr<const logging::Logger> log);

}  // namespace ferrylink::cmd
