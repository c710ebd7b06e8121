/*
 * Pins the text forms and the rounding of the time helpers with fixed instants, so no result
 * depends on the clock. At turns UTC calendar fields into the Instant that the formatting, parsing
 * and zone tests compare against. Durations are tested separately in both directions, including
 * the exact error texts. The last test changes the process's TZ variable and must call tzset after
 * each change before it uses local time.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "testing/scoped_env.h"

namespace ferrylink::base {
namespace {

using namespace std::chrono;

// Goes through TimeZone::Utc(), so a mistake in FromCivil would show up in the expected values as
// well as in the results.
Instant At(int y, int mo, int d, int h, int mi, int s, std::int64_t ns = 0) {
  return TimeZone::Utc().FromCivil(CivilTime{y, mo, d, h, mi, s, ns, 0});
}

TEST(TimeTest, FormatRFC3339NanoTrimsFraction) {
  struct Case {
    Instant t;
    const char* want;
  } cases[] = {
      {At(2024, 5, 1, 9, 30, 0), "2024-05-01T09:30:00Z"},
      {At(2024, 5, 1, 9, 30, 0, 250000000), "2024-05-01T09:30:00.25Z"},
      {At(2024, 5, 1, 9, 30, 0, 1), "2024-05-01T09:30:00.000000001Z"},
      {At(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

TEST(TimeTest, ParseRFC3339) {
  // An offset is subtracted to reach UTC: 11:30 at +02:00 is 09:30, and 09:30 at -01:30 is 11:00.
  EXPECT_EQ(ParseRFC3339("2024-05-01T09:30:00Z"), At(2024, 5, 1, 9, 30, 0));
  EXPECT_EQ(ParseRFC3339("2024-05-01T11:30:00.25+02:00"), At(2024, 5, 1, 9, 30, 0, 250000000));
  EXPECT_EQ(ParseRFC3339("2024-05-01T09:30:00-01:30"), At(2024, 5, 1, 11, 0, 0));
  // Digits beyond nanoseconds are cut off.
  EXPECT_EQ(ParseRFC3339("2024-05-01T09:30:00.1234567899Z"), At(2024, 5, 1, 9, 30, 0, 123456789));
  for (const char* bad : {"2024-05-01", "2024-05-01t09:30:00Z", "2024-05-01T09:30:00", "2024-05-01 09:30:00Z",
                          "2024-13-01T09:30:00Z", "2023-02-29T09:30:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T09:30:00.Z", "2024-05-01T09:30:00+0200", "2024-05-01T09:30:00Zx", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // 2024 is a leap year, so the same day that is refused for 2023 has to pass here.
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z"));
}

TEST(TimeTest, UnixMillisRoundsDown) {
  EXPECT_EQ(UnixMillis(At(2024, 1, 1, 12, 0, 0, 123456789)) % 1000, 123);
  // Half a millisecond before the epoch separates rounding down from truncation, which would give
  // 0 instead of -1.
  EXPECT_EQ(UnixMillis(Instant(microseconds(-500))), -1);
  EXPECT_EQ(FromUnixMillis(-1), Instant(milliseconds(-1)));
  EXPECT_EQ(UnixSeconds(Instant(milliseconds(-1))), -1);
}

TEST(TimeTest, FormatDurationLikeGo) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1) + nanoseconds(100), "1.1\xc2\xb5s"},
      {milliseconds(500), "500ms"},
      {seconds(42), "42s"},
      {minutes(5), "5m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {hours(23) + minutes(59) + seconds(59), "23h59m59s"},
      {seconds(1) + milliseconds(500), "1.5s"},
      {-minutes(1), "-1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TimeTest, ParseDurationLikeGo) {
  struct Case {
    const char* in;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},
      {"30s", seconds(30)},
      {"1h30m", hours(1) + minutes(30)},
      {"15m", minutes(15)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"+3ms", milliseconds(3)},
      {".5s", milliseconds(500)},
      {"1us", microseconds(1)},
      {"1\xc2\xb5s", microseconds(1)},
      {"2h45m10.5s", hours(2) + minutes(45) + milliseconds(10500)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The message quotes the whole input, and for an unknown unit the unit as well. The last entry
  // is well formed but too large: 9999999999 hours is about 3.6e22 nanoseconds, while a signed
  // 64-bit count ends near 9.2e18.
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"30", "time: missing unit in duration \"30\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(TimeTest, LocalZoneFollowsTZ) {
  Instant summer = At(2024, 5, 1, 9, 30, 0, 250000000);
  {
    testing::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    // Berlin is two hours ahead of UTC on 1 May and one hour ahead on 1 January, so the zone must
    // look up the offset for the given instant. The log form keeps three fraction digits, ".250",
    // where FormatRFC3339Nano trims to ".25".
    EXPECT_EQ(FormatLogTime(summer, TimeZone::Local()), "2024-05-01T11:30:00.250+02:00");
    Instant winter = At(2024, 1, 1, 0, 0, 0);
    EXPECT_EQ(TimeZone::Local().OffsetAt(winter), 3600);
    CivilTime c = TimeZone::Local().Civil(winter);
    EXPECT_EQ(TimeZone::Local().FromCivil(c), winter);
  }
  // The ScopedEnv has ended with the block, so the C library has to read TZ again or it would go
  // on using Berlin's rules.
  tzset();
  EXPECT_EQ(FormatLogTime(summer, TimeZone::Utc()), "2024-05-01T09:30:00.250Z");
  // The offset is -19800 seconds, or -05:30, which takes 09:30 back to 04:00.
  EXPECT_EQ(FormatLogTime(summer, TimeZone::Fixed(-5 * 3600 - 1800)), "2024-05-01T04:00:00.250-05:30");
}

}  // namespace
}  // namespace ferrylink::base
