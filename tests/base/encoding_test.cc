/*
 * Checks that Base64 and hex text match expected forms, that decoding gives the bytes back, and
 * that malformed text yields no result.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace ferrylink::base {
namespace {

TEST(EncodingTest, Base64RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.bytes), c.text);
    EXPECT_EQ(Unbase64(c.text), c.bytes) << c.text;
  }
  // In turn: a length not divisible by four, three pads, data after a pad, a foreign character and
  // a leading pad.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9*", "=Zg="}) EXPECT_FALSE(Unbase64(bad)) << bad;
}

TEST(EncodingTest, HexRoundTripsAndRefusesMalformedText) {
  EXPECT_EQ(Hex(std::string("\x00\x1f\xab", 3)), "001fab");
  EXPECT_EQ(Unhex("001FaB"), std::string("\x00\x1f\xab", 3));
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
  EXPECT_FALSE(Unhex("+1"));
}

}  // namespace
}  // namespace ferrylink::base
