#include "internal/core/unanswered.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ferrylink::core {

std::vector<model::Chat> Unanswered(std::vector<model::Chat> chats, base::Instant now, base::Duration minAge,
                                    base::Duration maxAge, bool groups, bool muted) {
  using std::chrono::hours;
  if (minAge <= base::Duration::zero()) minAge = hours(48);
  if (maxAge == base::Duration::zero()) maxAge = hours(30 * 24);
  std::vector<model::Chat> kept;
  for (model::Chat& c : chats) {
    if (c.Archived || c.IsSelf || (c.IsGroup && !groups) || (c.Muted && !muted)) continue;
    if (!c.LastMessageAt || c.LastMessageFromMe) continue;
    // Saturated: a last message at a far-off instant must not wrap the age round.
    base::Duration age = base::SaturatingSub(now, *c.LastMessageAt);
    if (age < minAge) continue;
    if (maxAge > base::Duration::zero() && age > maxAge) continue;
    kept.push_back(std::move(c));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const model::Chat& a, const model::Chat& b) { return *a.LastMessageAt > *b.LastMessageAt; });
  return kept;
}

namespace {

// `days` days as a duration, truncated to whole nanoseconds; a count too
// large for a duration gives the longest one. `days` must be finite and
// not negative.
base::Duration daysToDuration(double days) {
  double ns = days * 86400e9;
  if (ns >= 0x1p63) return base::Duration::max();
  return base::Duration(static_cast<std::int64_t>(ns));
}

}  // namespace

base::Result<UnansweredAges> UnansweredAgesFromDays(double days, double maxDays, std::string_view daysName,
                                                    std::string_view maxDaysName) {
  auto fail = [](std::string text) { return base::Fail(base::Error::New(std::move(text))); };
  if (!std::isfinite(days)) return fail(fmt::format("{} must be a finite number", daysName));
  if (days < 0) return fail(fmt::format("{} must be >= 0", daysName));
  if (!std::isfinite(maxDays)) return fail(fmt::format("{} must be a finite number", maxDaysName));
  if (maxDays < 0 || (maxDays > 0 && maxDays < days)) {
    return fail(fmt::format("{} must be 0 or >= {}", maxDaysName, daysName));
  }
  // Zero days means any age, not Unanswered's default of 48 hours; zero
  // maximum days means no upper bound, not its default of 30 days.
  UnansweredAges ages{daysToDuration(days), daysToDuration(maxDays)};
  if (ages.minAge == base::Duration::zero()) ages.minAge = base::Duration(1);
  if (ages.maxAge == base::Duration::zero()) ages.maxAge = base::Duration(-1);
  return ages;
}

}  // namespace ferrylink::core
