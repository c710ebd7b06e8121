// Reading JSON text into typed records, with the rules of a standard JSON
// decoder rather than those of the parser underneath:
//   - members are matched in document order to fields by exact name, else by
//     name with letter case ignored (Unicode simple case folding, so U+017F
//     matches "s" and U+212A matches "k"); unknown members are ignored;
//   - a member given twice takes the value that comes last, including
//     members that differ only in case;
//   - a member whose JSON type does not fit its field fails the decode; an
//     integer field takes only integer literals within int64 (1.0, 1e0 and
//     1.5 fail);
//   - null leaves a plain field as it is (so at zero unless an earlier
//     duplicate set it), makes an optional field absent and empties a list;
//     null elements of a string list read as "";
//   - invalid UTF-8 inside strings, and \u escapes of lone surrogates, read
//     as U+FFFD; numbers too large for a double are accepted where they are
//     ignored or kept raw;
//   - a byte-order mark, anything but white space after the value, and
//     nesting deeper than 10,000 levels are errors.
//
// Used by the envelope reader and the request decoders of this folder only.
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace ferrylink::protocol {

// A field that keeps the member's value as its own JSON text, exactly as it
// stood in the input (null is kept as the text null).
struct RawField {
  std::string* text;
};

// A std::optional<double> takes any JSON number, integer or not; null or
// absence leaves it empty.
using JsonTarget = std::variant<std::string*, std::int64_t*, bool*, std::optional<bool>*, std::vector<std::string>*,
                                RawField, std::optional<double>*>;

struct JsonField {
  std::string_view name;  // exact member name, ASCII
  JsonTarget target;      // not owned; must outlive the decode
};

// Decodes `json`, which must be one JSON object or null, into `fields`.
// Every field is reset to its zero value first (empty, 0, false, absent);
// a null document leaves them so. Returns false on any failure, after which
// the fields hold unspecified values.
bool DecodeJsonObject(std::string_view json, std::span<const JsonField> fields);

// Re-encodes one JSON value in compact form with HTML-safe escaping, members
// in document order and duplicates kept; numbers keep their literal text
// (integers are re-printed). Fails with "invalid JSON text" when `json` is
// not exactly one JSON value.
base::Result<std::string> CompactJson(std::string_view json);

}  // namespace ferrylink::protocol
