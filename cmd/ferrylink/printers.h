// Console output of the offline commands (and the summary that login and
// sync end with): the status summary, the chat list as an aligned table or
// as JSON, and the age of a last message in words. Data goes to standard
// output only. Called on the main thread.
#pragma once

#include <map>
#include <span>
#include <string>

#include "cmd/ferrylink/env.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/model/model.h"
#include "internal/protocol/records.h"

namespace ferrylink::cmd {

// Writes the five-line summary to e.out, values from column 13:
//   data dir:   /home/u/.config/Brindlecove/whatsapp
//   logged in:  false
//   connected:  false
//   chats:      0
//   messages:   0
// Requires an opened env. Returns Service::Status's error unchanged, or the
// write error.
base::Error printStatus(const base::Context& ctx, env& e);

// Writes `chats` to `out`:
//   - as JSON: one array of chat objects in the protocol's form, two-space
//     indented, HTML-safe escaped, and a line feed ("[]" when empty);
//   - as text: "No chats." when empty, else a table aligned by characters
//     with the columns NAME, LAST MESSAGE (humanAgo of now - the last
//     message, "-" without one), FROM ("me", "them", "-"), UNREAD, FLAGS
//     ("group", "archived", "muted" joined by ",") and CHAT ID, the last one
//     unpadded. A nameless chat shows "(unknown)". Control characters in a
//     name or chat id show as "?", so that no cell can break the table or
//     reach the terminal as a control sequence.
// Returns the write error.
base::Error printChats(base::Writer& out, std::span<const model::Chat> chats, bool asJSON, base::Instant now);

// Writes a search_messages answer to `out`:
//   - as JSON: the protocol's payload ({"messages": [...], "next_cursor":
//     ...}), two-space indented, HTML-safe escaped, and a line feed;
//   - as text: "No messages found." when empty, else a table aligned by
//     characters with the columns WHEN (humanAgo of now - the message's
//     time), CHAT (the name in `names`, else the chat id), FROM ("me" or
//     the sender id) and the unpadded MATCH (the snippet, matches between
//     "[" and "]"), control characters shown as "?".
// Returns the write error.
base::Error printSearch(base::Writer& out, const protocol::SearchMessagesResponse& found,
                        const std::map<std::string, std::string>& names, bool asJSON, base::Instant now);

// "just now" below a minute (negative ages included), "<m>m ago" below an
// hour, "<h>h ago" below 48 hours, else "<d>d ago" with d = whole hours / 24.
std::string humanAgo(base::Duration d);

}  // namespace ferrylink::cmd
