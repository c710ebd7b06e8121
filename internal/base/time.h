// Instants, durations and their text forms: RFC 3339 (as the wire and the
// logs write it), Go-style durations ("1h30m0s"), Unix milliseconds, and the
// two kinds of time zone the program needs (the process's local zone, read
// through localtime_r so that TZ works, or a fixed offset).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ferrylink::base {

// A UTC instant with nanosecond resolution. It spans about 1677-09-21 to
// 2262-04-11; Instant::min() and Instant::max() stand for every instant
// before and after that span. Conversions from outside (Unix milliseconds
// and seconds, RFC 3339 text, civil dates) saturate to them instead of
// wrapping, and UnixMillis gives them the int64 extremes, so that a far-off
// bound compared with stored milliseconds still includes everything on its
// side.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The current instant from the system clock.
Instant Now();

// Unix milliseconds, rounded towards negative infinity (never later than t);
// INT64_MIN for Instant::min() and INT64_MAX for Instant::max().
std::int64_t UnixMillis(Instant t);
// The instant `ms` Unix milliseconds, saturated to Instant::min() or max().
Instant FromUnixMillis(std::int64_t ms);
// Unix seconds, rounded towards negative infinity.
std::int64_t UnixSeconds(Instant t);
// The instant `s` Unix seconds plus `nanos` (0 to 999,999,999), saturated to
// Instant::min() or Instant::max().
Instant FromUnixSeconds(std::int64_t s, std::int64_t nanos = 0);

// a - b, saturated to the range of Duration (so the age of a far-off instant
// never wraps round).
Duration SaturatingSub(Instant a, Instant b);

// A calendar date and time of day in some zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
};

class TimeZone {
 public:
  // The process's local zone, as localtime_r sees it (honours TZ).
  static TimeZone Local();
  static TimeZone Utc() { return Fixed(0); }
  static TimeZone Fixed(int offset_seconds);

  // The offset east of UTC that applies at `t`.
  int OffsetAt(Instant t) const;
  // `t` as a date and time in this zone.
  CivilTime Civil(Instant t) const;
  // The instant of a date and time in this zone (for the local zone, with
  // mktime's resolution of gaps and overlaps), saturated like every
  // conversion into Instant.
  Instant FromCivil(const CivilTime& c) const;

 private:
  TimeZone(bool local, int offset) : local_(local), offset_(offset) {}
  bool local_;
  int offset_;
};

// "2024-05-01T09:30:00.25Z": UTC, fraction only when non-zero, without
// trailing zeros.
std::string FormatRFC3339Nano(Instant t);

// "2024-05-01T11:30:00.250+02:00" in `zone` ("Z" when the offset is zero).
std::string FormatLogTime(Instant t, const TimeZone& zone);

// Parses an RFC 3339 date-time: date, upper-case "T", time, optional fraction
// (digits beyond nanoseconds are cut off), and "Z" or a numeric offset.
// Every year from 0000 to 9999 is accepted; instants outside the span of
// Instant saturate ("9999-12-31T23:59:59Z" gives Instant::max()).
std::optional<Instant> ParseRFC3339(std::string_view s);

// Go's Duration.String: "1h30m0s", "5m0s", "42s", "500ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// Go's ParseDuration: a signed sequence of decimal numbers with units
// ns, us (µs, μs), ms, s, m, h; "0" alone is allowed.
Result<Duration> ParseDuration(std::string_view s);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(int year, int month, int day);

}  // namespace ferrylink::base
