/*
 * Formats the two errors that quote what the host sent, and reduces any internal error to a wire
 * record: a coded cause gives its own code and detail, without outer wrapping text.
 */
#include "internal/protocol/error.h"

#include "internal/base/quote.h"
#include "internal/protocol/records.h"

namespace ferrylink::protocol {

Error UnsupportedVersionError(std::int64_t v) {
  return Errorf(kCodeUnsupportedVersion, "unsupported protocol version {}, want {}", v, kVersion);
}

Error UnknownCommandError(std::string_view type) {
  return Errorf(kCodeUnknownCommand, "unknown command {}", base::Quote(type));
}

Error AsError(const base::Error& err) {
  base::Error coded = base::FindCoded(err);
  if (coded) return Error{coded.code(), coded.detail()};
  return Error{std::string(kCodeInternal), err.message()};
}

}  // namespace ferrylink::protocol
