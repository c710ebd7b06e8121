// The serve command's event sink: the service's events as envelopes on the
// protocol writer.
#pragma once

#include "internal/core/service.h"
#include "internal/logging/logging.h"
#include "internal/protocol/writer.h"

namespace ferrylink::cmd {

// A sink that sends each event with Writer::Send, without an id. A failed
// send is logged as "write event" (error, "err") through `log` and dropped;
// the service never hears of it. `out` and `log` must outlive every call;
// `log` is read at each call, so it may still be filled in after this.
core::Sink eventSink(protocol::Writer& out, const logging::Logger& log);

}  // namespace ferrylink::cmd
