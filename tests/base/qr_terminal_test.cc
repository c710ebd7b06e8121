/*
 * Compares the terminal and SVG drawings of a QR code with the matrix from EncodeQR, then decodes
 * them back to the text. In the matrix true is a dark module. Both drawings add four light modules
 * on every side, so drawn module x,y is matrix cell [y - 4][x - 4]. The terminal drawing packs two
 * module rows into a line, which the test helpers unpack again.
 */
#include "internal/base/qr_terminal.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/qr_decode.h"

namespace ferrylink::base {
namespace {

// The newline that ends the drawing yields no extra empty line here, so the count is that of the
// drawn lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RenderQR, DrawsTheCodeInsideAFourModuleLightQuietZone) {
  const std::string text = "2@AbCdEf0123,pubkey==,device-identity";
  Result<std::vector<std::vector<bool>>> modules = EncodeQR(text);
  ASSERT_TRUE(modules) << modules.error().message();
  Result<std::string> drawing = RenderQR(text);
  ASSERT_TRUE(drawing) << drawing.error().message();
  ASSERT_TRUE(drawing->ends_with("\n"));

  const int width = static_cast<int>(modules->size());
  // These 37 bytes need version 3, which is 29 modules wide: size is 37, drawn on 19 lines that
  // unpack to 38 rows.
  const int size = width + 8;
  std::vector<std::string> lines = Lines(*drawing);
  ASSERT_EQ(static_cast<int>(lines.size()), (size + 1) / 2);
  std::optional<std::vector<std::vector<bool>>> rows = testing::HalfBlocksToModules(lines);
  ASSERT_TRUE(rows);
  ASSERT_EQ(static_cast<int>(rows->size()), size + 1);  // an odd size leaves half a line below
  for (int y = 0; y <= size; ++y) {
    ASSERT_EQ(static_cast<int>((*rows)[y].size()), size);
    for (int x = 0; x < size; ++x) {
      bool want;
      if (y == size) {
        want = true;  // below the drawing: blank
      } else if (y < 4 || x < 4 || y >= width + 4 || x >= width + 4) {
        want = false;  // quiet zone: light, drawn
      } else {
        want = (*modules)[y - 4][x - 4];
      }
      EXPECT_EQ((*rows)[y][x], want) << "module " << x << "," << y;
    }
  }
}

TEST(RenderQR, UsesLevelLAndTheSmallestVersion) {
  // 17 bytes fit version 1 at level L (21 modules) but not at level M.
  Result<std::vector<std::vector<bool>>> modules = EncodeQR("0123456789abcdefg");
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->size(), 21u);
  // 18 bytes need version 2 (25 modules).
  modules = EncodeQR("0123456789abcdefgh");
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->size(), 25u);
}

TEST(RenderQR, DecodesBackToTheText) {
  // The second text has 212 bytes, enough for a version that splits its data into interleaved
  // blocks, which the five bytes of hello do not need.
  for (std::string text : {std::string("hello"), std::string(200, 'x') + ",identity+/="}) {
    Result<std::string> drawing = RenderQR(text);
    ASSERT_TRUE(drawing);
    EXPECT_EQ(testing::DecodeHalfBlocks(Lines(*drawing)), text);
  }
}

TEST(RenderQR, RefusesTextTooLongForAnyVersion) {
  // The largest version, 40, holds 2953 bytes at level L, so 3000 cannot fit.
  Result<std::string> drawing = RenderQR(std::string(3000, 'x'));
  ASSERT_FALSE(drawing);
  EXPECT_EQ(drawing.error().message(), "encode qr code: text too long");
  Result<std::string> svg = RenderQRSVG(std::string(3000, 'x'));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().message(), "encode qr code: text too long");
}

// The SVG drawing, rasterised one pixel a module, is the encoder's matrix
// inside a light four-module quiet zone, and a real decoder reads it back.
TEST(RenderQRSVG, DrawsTheSameCodeAsTheTerminal) {
  // The last text holds characters that are special in XML and would spoil the markup if copied
  // into it unescaped.
  for (std::string text : {std::string("hello"), std::string("2@AbCdEf0123,pubkey==,device-identity"),
                           std::string(200, 'x') + ",identity+/=", std::string("a<b>&\"c\"")}) {
    SCOPED_TRACE(text);
    Result<std::vector<std::vector<bool>>> modules = EncodeQR(text);
    ASSERT_TRUE(modules);
    Result<std::string> svg = RenderQRSVG(text);
    ASSERT_TRUE(svg) << svg.error().message();
    EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << *svg;
    std::optional<std::vector<std::vector<bool>>> px = testing::RasteriseSVG(*svg);
    ASSERT_TRUE(px) << *svg;
    const int width = static_cast<int>(modules->size());
    // With one pixel a module there is no spare row below, unlike in the terminal drawing.
    ASSERT_EQ(static_cast<int>(px->size()), width + 8);
    for (int y = 0; y < width + 8; ++y) {
      for (int x = 0; x < width + 8; ++x) {
        bool inside = y >= 4 && x >= 4 && y < width + 4 && x < width + 4;
        // Testing inside first keeps the matrix from being indexed out of range in the quiet zone.
        ASSERT_EQ((*px)[y][x], inside && (*modules)[y - 4][x - 4]) << "module " << x << "," << y;
      }
    }
    EXPECT_EQ(testing::DecodeSVG(*svg), text);
  }
}

}  // namespace
}  // namespace ferrylink::base
