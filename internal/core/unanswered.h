// The unanswered rule: which chats wait for the user's reply. Pure: it reads
// nothing but its arguments.
#pragma once

#include <vector>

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

}  // namespace ferrylink::core
