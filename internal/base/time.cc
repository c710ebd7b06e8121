/*
 * Converts instants to and from Unix counts, civil dates and text, and durations to and from text,
 * in integers except for the fraction step of ParseDuration. Both Unix-to-instant conversions end
 * in SaturatedInstant, and ParseRFC3339 reaches it through TimeZone::FromCivil and
 * FromUnixSeconds, so a date out of range becomes Instant::min() or Instant::max(). In the other
 * direction SplitInstant cuts an instant into seconds and nanoseconds, CivilFromUtcSeconds makes a
 * date of them, and the Append helpers write it out. Durations are written backwards from the end
 * of a buffer by FmtFrac and FmtInt.
 */
#include "internal/base/time.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

#include "internal/base/quote.h"

namespace ferrylink::base {

namespace chr = std::chrono;

Instant Now() { return chr::time_point_cast<Duration>(chr::system_clock::now()); }

std::int64_t UnixMillis(Instant t) {
  // Without these two checks Instant::max() would come out as 9223372036854, an ordinary moment in
  // 2262, and no longer as an open bound.
  if (t == Instant::min()) return std::numeric_limits<std::int64_t>::min();
  if (t == Instant::max()) return std::numeric_limits<std::int64_t>::max();
  // The floor matters before 1970: -1 ns gives -1 ms, where a truncating cast would give 0, which
  // is later than t.
  return chr::floor<chr::milliseconds>(t.time_since_epoch()).count();
}

namespace {

// v * unit + add as nanoseconds since the epoch, saturated to Instant's span.
Instant SaturatedInstant(std::int64_t v, std::int64_t unit, std::int64_t add) {
  std::int64_t ns;
  // The sign of v tells which end was passed, because unit is positive and add is smaller than one
  // unit. A product that overflows skips the addition.
  if (__builtin_mul_overflow(v, unit, &ns) || __builtin_add_overflow(ns, add, &ns)) {
    return v < 0 ? Instant::min() : Instant::max();
  }
  return Instant(Duration(ns));
}

}  // namespace

Instant FromUnixMillis(std::int64_t ms) { return SaturatedInstant(ms, 1'000'000, 0); }

std::int64_t UnixSeconds(Instant t) { return chr::floor<chr::seconds>(t.time_since_epoch()).count(); }

Instant FromUnixSeconds(std::int64_t s, std::int64_t nanos) {
  // Borrow a second so that the product stays in range for every instant
  // that is (the earliest one lies within second -9223372037).
  if (s < 0 && nanos > 0) {
    // Instant::min() is second -9223372037 plus 145224192 ns, and that second times 10^9 alone
    // overflows. Borrowed, it is -9223372036 and -854775808 ns, which add up to exactly the int64
    // minimum.
    ++s;
    nanos -= 1'000'000'000;
  }
  return SaturatedInstant(s, 1'000'000'000, nanos);
}

Duration SaturatingSub(Instant a, Instant b) {
  std::int64_t d;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &d)) {
    // A difference overflows only when the operands have opposite signs, so comparing them gives
    // the direction.
    return a > b ? Duration::max() : Duration::min();
  }
  return Duration(d);
}

// The month must be 1 to 12. A day past the month's end runs on into the next month, so
// ParseRFC3339 checks the day before it gets here.
std::int64_t DaysFromCivil(int year, int month, int day) {
  return chr::sys_days(chr::year(year) / chr::month(static_cast<unsigned>(month)) /
                       chr::day(static_cast<unsigned>(day)))
      .time_since_epoch()
      .count();
}

namespace {

CivilTime CivilFromUtcSeconds(std::int64_t secs, std::int64_t nanos, int offset) {
  std::int64_t local = secs + offset;
  // Division rounded down, so that the time of day is never negative: local -1 gives day -1 and
  // tod 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t tod = local - days * 86400;
  chr::year_month_day ymd{chr::sys_days(chr::days(days))};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(tod / 3600);
  c.minute = static_cast<int>(tod / 60 % 60);
  c.second = static_cast<int>(tod % 60);
  c.nanos = nanos;
  c.offset_seconds = offset;
  return c;
}

// Whole seconds (rounded down) and the nanoseconds within the second, in
// integers, so that Instant::min() splits without leaving the range.
void SplitInstant(Instant t, std::int64_t& secs, std::int64_t& nanos) {
  std::int64_t ns = t.time_since_epoch().count();
  secs = ns / 1'000'000'000;
  nanos = ns % 1'000'000'000;
  // C++ division truncates towards zero, so -1 ns first splits into 0 s and -1 ns; the borrow
  // makes that -1 s and 999999999 ns.
  if (nanos < 0) {
    --secs;
    nanos += 1'000'000'000;
  }
}

}  // namespace

// The zero offset is a filler: OffsetAt and FromCivil test local_ before they look at offset_.
TimeZone TimeZone::Local() { return TimeZone(true, 0); }

TimeZone TimeZone::Fixed(int offset_seconds) { return TimeZone(false, offset_seconds); }

int TimeZone::OffsetAt(Instant t) const {
  if (!local_) return offset_;
  std::int64_t secs, nanos;
  // Rounding down keeps an instant just before a clock change on the earlier offset, also before
  // 1970.
  SplitInstant(t, secs, nanos);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // If the C library cannot convert the time, the zone counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

CivilTime TimeZone::Civil(Instant t) const {
  std::int64_t secs, nanos;
  SplitInstant(t, secs, nanos);
  // The offset is looked up for this very instant, since a local zone may change it during the
  // year, and it is stored in the result for AppendOffset to print.
  return CivilFromUtcSeconds(secs, nanos, OffsetAt(t));
}

// The offset_seconds member of c is ignored; the zone's own rules decide. With a fixed offset of
// 7200, 09:30 becomes 07:30 UTC.
Instant TimeZone::FromCivil(const CivilTime& c) const {
  if (!local_) {
    std::int64_t secs =
        DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_;
    return FromUnixSeconds(secs, c.nanos);
  }
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // A negative value makes mktime work out whether daylight saving time applies; 0 would claim
  // standard time for summer dates as well.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return FromUnixSeconds(static_cast<std::int64_t>(tt), c.nanos);
}

namespace {

// Writes the fraction of v / 10^prec into the tail of buf, without trailing
// zeros and without the point when the fraction is zero.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

void AppendDateTime(std::string& out, const CivilTime& c) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                 c.minute, c.second);
}

void AppendOffset(std::string& out, int offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, as division and remainder of a negative offset would both be
  // negative: -5400 is written as "-01:30". Odd seconds of an offset are dropped.
  int a = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

}  // namespace

std::string FormatRFC3339Nano(Instant t) {
  std::int64_t secs, nanos;
  SplitInstant(t, secs, nanos);
  CivilTime c = CivilFromUtcSeconds(secs, nanos, 0);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c);
  // Room for the point and nine digits.
  char frac[10];
  auto v = static_cast<std::uint64_t>(nanos);
  std::size_t w = FmtFrac(frac, sizeof frac, v, 9);
  // When nanos is 0, w stays at the buffer's size and nothing is appended; 250000000 appends
  // ".25".
  out.append(frac + w, sizeof frac - w);
  out.push_back('Z');
  return out;
}

std::string FormatLogTime(Instant t, const TimeZone& zone) {
  CivilTime c = zone.Civil(t);
  std::string out;
  out.reserve(32);
  AppendDateTime(out, c);
  // Always three digits, cut and not rounded, so 999999999 ns shows as ".999" and never carries
  // into the next second.
  fmt::format_to(std::back_inserter(out), ".{:03d}", c.nanos / 1000000);
  AppendOffset(out, c.offset_seconds);
  return out;
}

namespace {

// Reads exactly n digits, with no sign or blank allowed. It checks the length itself, so callers
// may pass a position past the end, and out is left alone on failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A century is a leap year only when 400 divides it: February has 28 days in 1900 and 29 in
  // 2000.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::optional<Instant> ParseRFC3339(std::string_view s) {
  CivilTime c;
  // "YYYY-MM-DDTHH:MM:SS"
  if (!Digits(s, 0, 4, c.year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day) || s[10] != 'T' || !Digits(s, 11, 2, c.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, c.minute) || s[16] != ':' || !Digits(s, 17, 2, c.second)) {
    return std::nullopt;
  }
  // The month is tested before DaysInMonth, which uses it as an array index. Second 60 is refused,
  // so leap seconds do not parse.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    std::size_t start = pos;
    std::int64_t nanos = 0;
    int kept = 0;
    // Digits after the ninth are consumed but not kept, so that pos still arrives at the zone.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" leaves nanos = 25 and kept = 2, and seven more
    // factors of ten give 250000000.
    for (; kept < 9; ++kept) nanos *= 10;
    c.nanos = nanos;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int hh, mm;
    if (!Digits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mm) ||
        hh > 23 || mm > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -19800. FromCivil subtracts the offset, which moves such a time later in UTC.
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return TimeZone::Fixed(offset).FromCivil(c);
}

namespace {

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "5m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the magnitude of the smallest duration, 2^63, does not fit a
  // signed 64-bit integer.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two bytes go in last one first, as the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Smaller units stay even when zero. 5400 s writes "0s" and leaves 90 minutes, then "30m" and
    // leaves 1, then "1h", which makes "1h30m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(orig))); };
  // One more than the largest int64: the magnitude may reach 2^63 while parsing, and the sign
  // decides at the end whether that fits.
  constexpr std::uint64_t kLimit = 1ULL << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Leading integer.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so v * 10 cannot wrap; the second test catches what the
      // digit adds.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Optional fraction.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits that no longer fit are read past. scale grows only with the digits kept in f, so
        // their ratio stays right.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "1.s" are accepted, a point without digits on either side is not.
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit;
    if (u == "ns") {
      unit = 1;
    } else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") {
      // Micro may be spelled with a plain u, the micro sign U+00B5 or the Greek mu U+03BC.
      unit = 1000;
    } else if (u == "ms") {
      unit = 1000000;
    } else if (u == "s") {
      unit = 1000000000ULL;
    } else if (u == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (u == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * 360000000000 adds half an hour. What is below a
      // nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  // Exactly 2^63 is valid only with a minus sign, which has already returned above.
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace ferrylink::base
