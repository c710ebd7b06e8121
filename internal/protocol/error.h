// The host-visible error record: a snake_case code and a lower-case message.
// It is the payload of "error" replies and events, and, converted to a
// base::Error, the error value that the service, the serve loop and the
// network adapter return for every failure the host is meant to see. Every
// code and fixed message the host can receive is defined here.
//
// Thread safety: plain values; copy them freely across threads.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace ferrylink::protocol {

// Codes.
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kCodeUnknownCommand = "unknown_command";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeReadOnly = "read_only";
inline constexpr std::string_view kCodeNotLoggedIn = "not_logged_in";
inline constexpr std::string_view kCodeNotConnected = "not_connected";
inline constexpr std::string_view kCodeAlreadyLoggedIn = "already_logged_in";
inline constexpr std::string_view kCodeInternal = "internal";
inline constexpr std::string_view kCodePairingFailed = "pairing_failed";
inline constexpr std::string_view kCodeClientOutdated = "client_outdated";
inline constexpr std::string_view kCodeTemporaryBan = "temporary_ban";
inline constexpr std::string_view kCodeStreamReplaced = "stream_replaced";
// search_messages while the search index of an older store is being built.
inline constexpr std::string_view kCodeSearchIndexBuilding = "search_index_building";

// Fixed messages, used with the code named beside them.
inline constexpr std::string_view kMsgInvalidEnvelope = "invalid JSON envelope";                       // bad_request
inline constexpr std::string_view kMsgMissingType = "missing type";                                    // bad_request
inline constexpr std::string_view kMsgInvalidPayload = "invalid payload";                              // bad_request
inline constexpr std::string_view kMsgLimitNegative = "limit must be >= 0";                            // bad_request
inline constexpr std::string_view kMsgChatIDRequired = "chat_id is required";                          // bad_request
inline constexpr std::string_view kMsgLimitRange = "limit must be between 0 and 1000";                 // bad_request
inline constexpr std::string_view kMsgBeforeRFC3339 = "before must be RFC 3339";                       // bad_request
inline constexpr std::string_view kMsgBeforeIDUnknown = "before_id names no message of this chat";     // bad_request
inline constexpr std::string_view kMsgSinceRFC3339 = "since must be RFC 3339";                         // bad_request
inline constexpr std::string_view kMsgTextRequired = "text is required";                               // bad_request
inline constexpr std::string_view kMsgPairingInProgress = "pairing already in progress";               // bad_request
inline constexpr std::string_view kMsgInvalidChatID = "invalid chat_id";                               // bad_request
inline constexpr std::string_view kMsgChatNotFound = "chat not found";                                 // not_found
inline constexpr std::string_view kMsgReadOnly = "helper runs read-only; restart with --allow-write";  // read_only
inline constexpr std::string_view kMsgNotLoggedIn = "not logged in";                                   // not_logged_in
inline constexpr std::string_view kMsgNotConnected = "not connected";                                  // not_connected
inline constexpr std::string_view kMsgAlreadyLoggedIn = "already logged in";               // already_logged_in
inline constexpr std::string_view kMsgNetworkNotAttached = "network not attached";         // internal
inline constexpr std::string_view kMsgHistorySyncFailed = "failed to store history sync";  // internal
inline constexpr std::string_view kMsgClientOutdated =
    "WhatsApp rejected the client version; update the helper";  // client_outdated
inline constexpr std::string_view kMsgStreamReplaced =
    "session was opened elsewhere with the same keys";  // stream_replaced

// Format of the bad_request message of "get_activity" with too few or too
// many chat ids; the argument is the maximum.
inline constexpr std::string_view kFmtChatIDsCount = "chat_ids must have 1 to {} entries";

// search_messages.
inline constexpr std::string_view kMsgQueryRequired = "query is required";  // bad_request
inline constexpr std::string_view kMsgInvalidCursor = "invalid cursor";     // bad_request
inline constexpr std::string_view kMsgSearchIndexBuilding =
    "the search index is being built; try again shortly";  // search_index_building

struct Error {
  std::string Code;
  std::string Message;

  // The error value: a base::Error that carries the code and message, with
  // the text "code: message". Wrapping it keeps it findable by AsError.
  operator base::Error() const { return base::Error::Coded(Code, Message); }

  friend bool operator==(const Error&, const Error&) = default;
};

// An Error whose message is `format` (fmt syntax) filled with `args`.
template <class... Args>
Error Errorf(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  return Error{std::string(code), fmt::format(format, std::forward<Args>(args)...)};
}

// "unsupported protocol version <v>, want 1".
Error UnsupportedVersionError(std::int64_t v);
// "unknown command <type quoted with escapes>".
Error UnknownCommandError(std::string_view type);

// The Error for the wire: the first coded error in `err`'s chain of causes,
// unchanged, or else code "internal" with `err`'s full text. Never fails;
// `err` should hold a failure (an empty one gives "internal" with "").
Error AsError(const base::Error& err);

}  // namespace ferrylink::protocol
