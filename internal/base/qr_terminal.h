// QR codes drawn in a terminal with half-block characters, and the same
// codes as SVG documents for hosts that draw them themselves.
//
// The code is encoded at error-correction level L and surrounded by a quiet
// zone of four modules. Each text line shows two module rows; light modules
// are drawn and dark ones left blank, which reads well on the usual dark
// terminal background:
//   "█" light above light, "▀" light above dark, "▄" dark above light,
//   " " dark above dark.
// A code always has an odd number of rows, so the lower half of the last
// line lies outside the code and counts as dark (blank).
//
// Thread safety: stateless; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ferrylink::base {

// The module matrix of `text` encoded as a QR code (8-bit mode, level L),
// row by row, true for a dark module, without quiet zone. Fails when the
// text is too long for any QR version or the encoder runs out of memory.
Result<std::vector<std::vector<bool>>> EncodeQR(std::string_view text);

// The half-block drawing of `text`: one line per two module rows of the code
// with its quiet zone, each line ending in "\n".
Result<std::string> RenderQR(std::string_view text);

// The same code (same encoder and settings, same four-module quiet zone) as
// a standalone SVG document: one user unit per module, a white square behind
// one black path made of a rectangle per run of dark modules in a row
// ("M<x> <y>h<n>v1h-<n>z"), drawn with crisp edges; it scales to any size.
Result<std::string> RenderQRSVG(std::string_view text);

}  // namespace ferrylink::base
