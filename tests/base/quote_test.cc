/*
 * Checks Quote against a table of inputs and their exact double-quoted, escaped results.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace ferrylink::base {
namespace {

TEST(QuoteTest, EscapesLikePrintfQ) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"-help", "\"-help\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ferrylink::base
