// Message content helpers shared by live delivery and history records.
#pragma once

#include <optional>

#include "internal/base/error.h"
#include "whatsapp/events.h"
#include "whatsapp/jid.h"
#include "whatsapp/proto/content.pb.h"
#include "whatsapp/proto/history.pb.h"

namespace ferrylink::whatsapp {

// Removes the envelopes around message content, however deeply nested:
// device-sent (a message the user sent from another of their devices),
// ephemeral, view-once (both versions) and edit envelopes. The envelope's
// own fields are dropped; an envelope without inner content stays as it is.
waproto::Message UnwrapMessage(waproto::Message content);

// Turns a stored history record of chat `chat` into the message event a live
// delivery of it would have produced. `own` is the account's own id (the
// sender of the user's messages), absent before pairing.
//
// The sender, always without device part, is the user for a message from
// the user, the record's participant (the key's, else the record's) in groups
// and broadcast lists, and the chat itself in one-to-one chats. Content is
// absent for system notices. Fails when the record has no key or no message
// id, or when a group message not from the user names no participant or one
// that does not parse; the error text starts with "parse web message".
base::Result<events::Message> ParseWebMessage(const JID& chat, const waproto::WebMessageInfo& record,
                                              const std::optional<JID>& own);

}  // namespace ferrylink::whatsapp
