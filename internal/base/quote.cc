/*
 * Quotes a byte string by decoding it one character at a time and writing each as itself or as an
 * escape. Quote handles the short escapes first and leaves the rest to IsPrint, which searches a
 * table of ranges.
 */
#include "internal/base/quote.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace ferrylink::base {

namespace {

// Both ends belong to the range. The table must stay in ascending order without overlaps, because
// IsPrint stops at the first range that starts above the character.
struct Range {
  char32_t lo, hi;
};

// Non-ASCII characters that are not printable: the C1 controls, space
// separators other than U+0020, line and paragraph separators, format
// characters, private use and non-characters. Unassigned code points are
// shown as themselves.
constexpr Range kNotPrint[] = {
    {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrint(char32_t r) {
  // ASCII is settled here, which is why the table starts at 0x80.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The mask drops the plane and the last bit, so 0x1FFFE and 0x1FFFF both match, as in every
  // other plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& g : kNotPrint) {
    // U+00A9 lies past 0x80-0xA0 and before 0xAD, so it is printable; U+00AD falls inside the
    // second range and is not.
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      // The cast matters where char is signed: byte 0xFF would otherwise be formatted as a
      // negative number instead of \xff.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      char32_t r = d.rune;
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (IsPrint(r)) {
            // The original bytes are copied, so nothing has to be encoded again.
            out.append(s.substr(0, d.size));
          } else if (r < 0x20 || r == 0x7F) {
            // Escape becomes \x1b and delete \x7f. Valid characters from U+0080 on take the longer
            // forms below, so \x80 and above can only mean an invalid byte.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
          } else {
            // Eight digits cover the planes above the first: U+E0001 becomes \U000e0001.
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace ferrylink::base
