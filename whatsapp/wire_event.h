// Internal to the library: the reading of service events into typed events.
#pragma once

#include "internal/base/error.h"
#include "whatsapp/events.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::whatsapp {

// The typed event of one service event. Message content has its envelopes
// removed. Fails when an id does not parse, an app-state change is unknown,
// or the event has no body; the connection survives such an event. Large
// parts (history chunks, message content) are moved out of `ev`.
base::Result<Event> EventFromWire(waproto::Event&& ev);

}  // namespace ferrylink::whatsapp
