// UTF-8 decoding with the usual replacement rule: a byte that does not start
// a valid, shortest-form sequence (or a surrogate) decodes as U+FFFD with a
// width of one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrylink::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed, at least 1 for non-empty input
  bool valid;        // false when `rune` replaces an invalid byte
};

// Decodes the rune at the start of `s`, which must not be empty.
DecodedRune DecodeRune(std::string_view s);

// Unicode white space: \t \n \v \f \r, the blank, U+0085, U+00A0 and the
// space separators, line and paragraph separators of the Z categories.
bool IsSpace(char32_t r);

// True when `s` is empty or holds nothing but white space (invalid bytes are
// not white space).
bool IsBlank(std::string_view s);

// Appends the UTF-8 encoding of `r` (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t r);

// ASCII letter case only, for keywords such as level names and "inf": other
// bytes compare as they are.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace ferrylink::base
