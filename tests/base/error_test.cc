/*
 * Pins down how errors chain: an empty Error stands for success, wrapping puts its context before
 * the inner message, and Is and FindCoded look through the wraps to the error inside.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace ferrylink::base {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Is(e, Error()));
}

TEST(ErrorTest, WrapKeepsSentinelReachable) {
  static const Error kNotFound = Error::Sentinel("not found");
  Error wrapped = Error::Wrap("outer", Error::Wrap("open store", kNotFound));
  EXPECT_EQ(wrapped.message(), "outer: open store: not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  // Identity, not text, decides.
  EXPECT_FALSE(Is(Error::New("not found"), kNotFound));
  EXPECT_FALSE(Is(wrapped, Canceled()));
  // The empty error matches itself, but must not match the end of a non-empty chain.
  EXPECT_FALSE(Is(wrapped, Error()));
}

// Success stays success, so a caller may wrap a result without testing it first.
TEST(ErrorTest, WrapOfSuccessIsSuccess) { EXPECT_FALSE(Error::Wrap("ctx", Error())); }

TEST(ErrorTest, CodedTextAndSearch) {
  Error coded = Error::Coded("not_found", "chat not found");
  EXPECT_EQ(coded.message(), "not_found: chat not found");
  Error wrapped = Error::Wrap("archive", coded);
  Error found = FindCoded(wrapped);
  EXPECT_EQ(found, coded);
  EXPECT_EQ(found.code(), "not_found");
  EXPECT_EQ(found.detail(), "chat not found");
  EXPECT_FALSE(FindCoded(Error::New("plain")));
}

}  // namespace
}  // namespace ferrylink::base
