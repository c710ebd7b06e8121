// The unanswered rule: which chats wait for the user's reply. Pure: it reads
// nothing but its arguments.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/model.h"

namespace ferrylink::core {

// Of `chats`, keeps those that are not archived, not the user's own chat,
// not a group (unless `groups`), not muted (unless `muted`), and whose last
// counted message is from the other side and at least `minAge` and at most
// `maxAge` old at `now` (both bounds inclusive). Returns them newest first,
// equal times in input order. A minAge of zero or less means 48 hours; a
// maxAge of exactly zero means 30 days; a negative maxAge means no upper
// bound.
std::vector<model::Chat> Unanswered(std::vector<model::Chat> chats, base::Instant now, base::Duration minAge,
                                    base::Duration maxAge, bool groups, bool muted);

// The day counts the `unanswered` command and request take when none is
// given.
inline constexpr double kUnansweredDays = 2;
inline constexpr double kUnansweredMaxDays = 30;

// The ages to pass to Unanswered for day counts as the command and the
// request take them, where zero days means any age (not the 48-hour
// default) and zero maximum days no upper bound (not the 30-day default).
struct UnansweredAges {
  base::Duration minAge;
  base::Duration maxAge;
};

// Checks the day counts and turns them into ages. A count that is not
// finite, a negative `days`, and a `maxDays` that is negative or neither 0
// nor at least `days` fail with the text of the problem, naming the counts
// `daysName` and `maxDaysName` ("--days must be >= 0", "max_days must be 0
// or >= days").
base::Result<UnansweredAges> UnansweredAgesFromDays(double days, double maxDays, std::string_view daysName,
                                                    std::string_view maxDaysName);

}  // namespace ferrylink::core
