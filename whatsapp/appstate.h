// App-state changes: the archive patch this device sends, and the reading of
// the changes the service reports (AppStateEvent) into typed events.
//
// The index of a change names its action and what it applies to, in the
// forms docs/wire.md lists (["archive", chat], ["contact", user id],
// ["deleteMessageForMe", chat, message id, from-me, author], ...); elements
// after the ones read are ignored.
#pragma once

#include <optional>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "whatsapp/events.h"
#include "whatsapp/jid.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::whatsapp {

// The patch that archives (or unarchives) `chat`. `last_message_time` and
// `last_message_key` describe the chat's newest message as this device knows
// it, so that the phone archives exactly up to there; both may be absent.
// The change is stamped with the current time.
waproto::AppStatePatch BuildArchive(const JID& chat, bool archived, std::optional<base::Instant> last_message_time,
                                    const std::optional<waproto::MessageKey>& last_message_key);

// The typed event of one reported change. Fails on an unknown action or an
// index whose ids do not parse; the error names the index.
base::Result<Event> AppStateEventFromWire(const waproto::AppStateEvent& change);

}  // namespace ferrylink::whatsapp
