/*
 * Encodes text as a QR code with libqrencode and draws the result as terminal text or as SVG. Both
 * drawings start from EncodeQR, pass its error on unchanged, and add the quiet zone themselves by
 * shifting coordinates, since the matrix has none.
 */
#include "internal/base/qr_terminal.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ferrylink::base {

namespace {

constexpr int kQuietZone = 4;

// The library allocates the code, so it must be released by the library's own function, not by
// delete.
struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::vector<std::vector<bool>>> EncodeQR(std::string_view text) {
  // Cleared so that a value left by an earlier call is not taken for the encoder's reason.
  errno = 0;
  // Version 0 lets the library choose the smallest size that fits. The length is passed along, so
  // zero bytes in the text are encoded too.
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L));
  if (code == nullptr) {
    int saved = errno;
    if (saved == ERANGE) return Fail(Error::New("encode qr code: text too long"));
    return Fail(Error::New(std::string("encode qr code: ") + std::strerror(saved != 0 ? saved : EINVAL)));
  }
  const int width = code->width;
  std::vector<std::vector<bool>> modules(width, std::vector<bool>(width));
  for (int y = 0; y < width; ++y) {
    // Each byte describes one module; only its lowest bit is the colour.
    for (int x = 0; x < width; ++x) modules[y][x] = (code->data[y * width + x] & 1) != 0;
  }
  return modules;
}

Result<std::string> RenderQR(std::string_view text) {
  Result<std::vector<std::vector<bool>>> modules = EncodeQR(text);
  if (!modules) return Fail(modules.error());
  const int width = static_cast<int>(modules->size());
  const int size = width + 2 * kQuietZone;
  // Inside the quiet zone every module is light; below the drawing, dark.
  auto dark = [&](int y, int x) {
    if (y >= size) return true;
    int cy = y - kQuietZone, cx = x - kQuietZone;
    if (cy < 0 || cx < 0 || cy >= width || cx >= width) return false;
    return static_cast<bool>((*modules)[cy][cx]);
  };
  std::string out;
  // An upper bound: a block character takes three bytes in UTF-8, a blank one. The smallest code,
  // 21 modules wide, has size 29 and reserves 15 * (29 * 3 + 1) = 1320 bytes.
  out.reserve(static_cast<std::size_t>((size + 1) / 2) * (static_cast<std::size_t>(size) * 3 + 1));
  // With size 29 the last step is y = 28, whose lower half asks for row 29, just past the drawing.
  for (int y = 0; y < size; y += 2) {
    for (int x = 0; x < size; ++x) {
      bool upper = dark(y, x), lower = dark(y + 1, x);
      if (!upper && !lower) {
        out += "\u2588";
      } else if (!upper) {
        out += "\u2580";
      } else if (!lower) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

Result<std::string> RenderQRSVG(std::string_view text) {
  Result<std::vector<std::vector<bool>>> modules = EncodeQR(text);
  if (!modules) return Fail(modules.error());
  const int width = static_cast<int>(modules->size());
  const std::string size = std::to_string(width + 2 * kQuietZone);
  // Only numbers are put into the markup, never the text itself, so nothing needs XML escaping.
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
                    "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
                    "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      if (!(*modules)[y][x]) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (*modules)[y][x + run]) ++run;
      const std::string n = std::to_string(run);
      // Seven dark modules from the top left corner give "M4 4h7v1h-7z": right, down one, back,
      // closed.
      out += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" + n + "v1h-" + n + "z";
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace ferrylink::base
