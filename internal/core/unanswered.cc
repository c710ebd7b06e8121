#include "internal/core/unanswered.h"

#include <algorithm>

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

}  // namespace ferrylink::core
