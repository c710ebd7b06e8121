// The activity walk against the plain reading it replaces: every time from
// MessageTimes turned into a day in the zone, each day left out when it
// equals the one before. Stores are built around the days that end oddly
// (daylight-saving switches at midnight, a switch that turns the date back
// for a while, half-hour offsets, a skipped day) with messages on both sides
// of every day boundary and several in the same millisecond.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <random>

#include "testing/scoped_env.h"
#include "tests/store/fixture.h"

namespace ferrylink::store {
namespace {

using Days = std::map<std::string, std::vector<std::int64_t>>;

// The process's zone set from TZ for one scope.
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~LocalZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ferrylink::testing::ScopedEnv> env_;
};

std::int64_t Millis(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? base::UnixMillis(*t) : 0;
}

std::int64_t DayOf(std::int64_t ms, const base::TimeZone& zone) { return model::Day(base::FromUnixMillis(ms), zone); }

// The first milliseconds of the days that begin in [from, to).
std::vector<std::int64_t> DayStarts(std::int64_t from, std::int64_t to, const base::TimeZone& zone) {
  constexpr std::int64_t kMinute = 60'000;
  std::vector<std::int64_t> out;
  for (std::int64_t t = from + kMinute; t < to; t += kMinute) {
    if (DayOf(t, zone) == DayOf(t - kMinute, zone)) continue;
    std::int64_t lo = t - kMinute, hi = t;  // the day changes after lo, at or before hi
    while (hi - lo > 1) {
      std::int64_t mid = lo + (hi - lo) / 2;
      (DayOf(mid, zone) == DayOf(lo, zone) ? lo : hi) = mid;
    }
    out.push_back(hi);
  }
  return out;
}

// The plain reading: MessageTimes, each time turned into a day.
Days OracleDays(Store& store, std::span<const std::string> ids, std::int64_t since, const base::TimeZone& zone) {
  auto times = store.MessageTimes(base::Background(), ids, base::FromUnixMillis(since));
  EXPECT_TRUE(times.has_value()) << times.error().message();
  Days out;
  if (!times) return out;
  for (const auto& [chat, instants] : *times) {
    std::vector<std::int64_t>& days = out[chat];
    for (base::Instant t : instants) {
      std::int64_t d = model::Day(t, zone);
      if (days.empty() || days.back() != d) days.push_back(d);
    }
  }
  return out;
}

bool Ascending(const std::vector<std::int64_t>& days) { return std::is_sorted(days.begin(), days.end()); }

struct ZoneCase {
  std::string name;
  std::optional<std::string> tz;  // the local zone under this TZ, else a fixed offset
  int offset = 0;
  // Instants whose offsets differ when the zone's data is there.
  std::vector<const char*> probes;
  // Instants near which days end oddly; the store spans 40 hours either side.
  std::vector<const char*> around;
  bool turns_back = false;  // the date goes back for a while somewhere
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name; }

class ActivityTest : public StoreTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(ActivityTest, WalkMatchesThePlainReading) {
  const ZoneCase& c = GetParam();
  std::optional<LocalZone> local;
  if (c.tz) local.emplace(*c.tz);
  const base::TimeZone zone = c.tz ? base::TimeZone::Local() : base::TimeZone::Fixed(c.offset);
  if (!c.probes.empty()) {
    ASSERT_NE(zone.OffsetAt(base::FromUnixMillis(Millis(c.probes[0]))),
              zone.OffsetAt(base::FromUnixMillis(Millis(c.probes[1]))))
        << "no time zone data for " << *c.tz;
  }

  const std::vector<std::string> chats = {"c0@s.whatsapp.net", "c1@s.whatsapp.net", "c2@s.whatsapp.net",
                                          "c3@s.whatsapp.net", "g@g.us"};
  // Messages only at the ends of days: a walk that seeks past a day's first
  // millisecond loses that day here.
  const std::string edge = "edge@s.whatsapp.net";
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* kinds[] = {"text", "text", "text", "media", "reaction", "system"};
  model::HistoryBatch batch;
  for (const std::string& chat : chats) batch.Chats.push_back({.ChatID = chat, .IsGroup = chat == "g@g.us"});
  batch.Chats.push_back({.ChatID = edge});
  int n = 0;
  auto add = [&](const std::string& chat, std::int64_t ms, const char* kind) {
    batch.Messages.push_back(Msg(chat, fmt::format("m{}", n++), pick(2) == 1, ms, kind, "x"));
  };
  std::vector<std::int64_t> sinces, starts;
  constexpr std::int64_t kSpan = 40LL * 3600 * 1000;
  for (const char* a : c.around) {
    std::int64_t mid = Millis(a);
    sinces.push_back(mid - kSpan);
    for (std::int64_t s : DayStarts(mid - kSpan, mid + kSpan, zone)) {
      starts.push_back(s);
      sinces.push_back(s);
      sinces.push_back(s + 1);
      // Both sides of the boundary, twice in its first millisecond.
      add(edge, s - 1, "text");
      add(edge, s, "text");
      add(edge, s, "media");
      const std::string& chat = chats[pick(chats.size())];
      add(chat, s - 1, "text");
      add(chat, s, kinds[pick(std::size(kinds))]);
      add(chats[pick(chats.size())], s + 1, kinds[pick(std::size(kinds))]);
    }
    for (int i = 0; i < 120; ++i) {
      std::int64_t ms = mid - kSpan + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * kSpan));
      add(chats[pick(chats.size())], ms, kinds[pick(std::size(kinds))]);
    }
  }
  ASSERT_GE(starts.size(), 3 * c.around.size()) << "too few day boundaries found";
  std::shuffle(batch.Messages.begin(), batch.Messages.end(), rng);
  ASSERT_TRUE(store_->ApplyHistory(ctx_, batch).has_value());

  std::vector<std::string> ids = chats;
  ids.push_back(edge);
  ids.push_back("unknown@s.whatsapp.net");
  ids.push_back(chats[1]);  // asked twice
  bool went_back = false;
  for (std::int64_t since : sinces) {
    SCOPED_TRACE(base::FormatRFC3339Nano(base::FromUnixMillis(since)));
    Days want = OracleDays(*store_, ids, since, zone);
    auto got = store_->ActivityDays(ctx_, ids, base::FromUnixMillis(since), zone);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
    for (const auto& [chat, days] : want) went_back = went_back || !Ascending(days);
  }
  EXPECT_EQ(went_back, c.turns_back) << "the stores must reach a day list that goes back, and only where it can";
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ActivityTest,
    ::testing::Values(ZoneCase{.name = "UTC", .offset = 0, .around = {"2024-01-01T00:00:00Z", "1970-01-01T00:00:00Z"}},
                      ZoneCase{.name = "Kathmandu", .offset = 5 * 3600 + 45 * 60, .around = {"2024-03-10T18:00:00Z"}},
                      ZoneCase{
                          .name = "Newfoundland", .offset = -(3 * 3600 + 30 * 60), .around = {"1969-12-31T20:00:00Z"}},
                      ZoneCase{.name = "Kiritimati", .offset = 14 * 3600, .around = {"2024-06-30T10:00:00Z"}},
                      // Spring forward at 02:00 and back at 03:00.
                      ZoneCase{.name = "Berlin",
                               .tz = "Europe/Berlin",
                               .probes = {"2024-01-15T12:00:00Z", "2024-07-15T12:00:00Z"},
                               .around = {"2024-03-31T01:00:00Z", "2024-10-27T01:00:00Z"}},
                      // Daylight saving began at midnight (00:00 did not exist) and ended
                      // at midnight (23:00 came twice).
                      ZoneCase{.name = "Sao_Paulo",
                               .tz = "America/Sao_Paulo",
                               .probes = {"2018-12-01T12:00:00Z", "2018-06-01T12:00:00Z"},
                               .around = {"2018-11-04T03:00:00Z", "2019-02-17T02:00:00Z"}},
                      // Daylight saving ended at 00:01, turning Sunday back into Saturday
                      // for an hour.
                      ZoneCase{.name = "Goose_Bay",
                               .tz = "America/Goose_Bay",
                               .probes = {"2009-07-01T12:00:00Z", "2009-12-01T12:00:00Z"},
                               .around = {"2009-11-01T03:01:00Z", "2009-03-08T04:01:00Z"},
                               .turns_back = true},
                      // Half-hour daylight saving.
                      ZoneCase{.name = "Lord_Howe",
                               .tz = "Australia/Lord_Howe",
                               .probes = {"2024-01-15T12:00:00Z", "2024-07-15T12:00:00Z"},
                               .around = {"2024-04-06T15:00:00Z", "2024-10-05T15:30:00Z"}},
                      // 30 December 2011 never happened.
                      ZoneCase{.name = "Apia",
                               .tz = "Pacific/Apia",
                               .probes = {"2011-12-29T00:00:00Z", "2012-01-02T00:00:00Z"},
                               .around = {"2011-12-30T10:00:00Z"}}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return info.param.name; });

TEST_F(StoreTest, ActivityDaysWithoutChatsReadsNothing) {
  auto cancelled = base::WithCancel(ctx_);
  cancelled.cancel();
  auto days = store_->ActivityDays(cancelled.ctx, {}, base::FromUnixMillis(0), base::TimeZone::Utc());
  ASSERT_TRUE(days.has_value());
  EXPECT_TRUE(days->empty());
}

}  // namespace
}  // namespace ferrylink::store
