// Binary-to-text encodings: standard padded base64 and lower-case hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrylink::base {

// Standard alphabet, padded with "=".
std::string Base64(std::string_view bytes);
// The bytes of padded standard base64 text; nullopt when it is malformed.
std::optional<std::string> Unbase64(std::string_view text);

// Two lower-case hex digits per byte.
std::string Hex(std::string_view bytes);
// The bytes of hex text (either case); nullopt when it is malformed.
std::optional<std::string> Unhex(std::string_view text);

}  // namespace ferrylink::base
