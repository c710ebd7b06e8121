// The activity walk: the local days on which chats have conversational
// messages, found by seeking from day to day instead of reading every
// message.
#include <limits>
#include <optional>
#include <set>

#include "internal/store/internal.h"
#include "internal/store/statements.h"
#include "internal/store/store.h"

namespace ferrylink::store {

namespace {

using base::Error;

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;

// How many more messages of the same day the walk reads before it seeks past
// the rest of that day: reading on costs a fraction of a seek, so a day with
// a few messages is cheaper to read through and only longer ones are
// skipped.
constexpr int kReadAhead = 4;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Where the walk goes on after a message at `ms`: the first millisecond that
// can fall on a later local day. That is the local midnight after `ms` when
// the zone's offset is the same there as at `ms`; a zone whose offset
// changes twice within one day and comes back to where it was would be
// missed, and no zone does that. When the offset changes before midnight (a
// daylight-saving switch, which may even turn the date back for a while),
// where the day ends is not worked out: the walk goes on from the next
// millisecond, message by message through the rest of that day, so that it
// yields exactly the days of the plain reading. Days are counted as
// model::Day counts them: whole seconds plus the offset, divided by 86400,
// rounded down.
std::int64_t nextBound(std::int64_t ms, const base::TimeZone& zone) {
  // Far from any real time the arithmetic below could overflow.
  constexpr std::int64_t kSafe = std::numeric_limits<std::int64_t>::max() / 4;
  if (ms > kSafe || ms < -kSafe) return ms + (ms < std::numeric_limits<std::int64_t>::max());
  int offset = zone.OffsetAt(base::FromUnixMillis(ms));
  std::int64_t day = floorDiv(floorDiv(ms, kMsPerSecond) + offset, kSecondsPerDay);
  std::int64_t midnight = ((day + 1) * kSecondsPerDay - offset) * kMsPerSecond;
  if (zone.OffsetAt(base::FromUnixMillis(midnight - 1)) != offset) return ms + 1;
  return midnight;
}

}  // namespace

base::Result<std::map<std::string, std::vector<std::int64_t>>> Store::ActivityDays(const base::Context& ctx,
                                                                                   std::span<const std::string> chatIDs,
                                                                                   base::Instant since,
                                                                                   const base::TimeZone& zone) {
  std::map<std::string, std::vector<std::int64_t>> out;
  if (chatIDs.empty()) return out;
  // One connection for the many short statements, and one state of the
  // store for all chats, as a single statement would see.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  std::set<std::string_view> seen;
  for (const std::string& chat : chatIDs) {
    if (!seen.insert(chat).second) continue;
    bool is_group = false;
    if (Error err = tx->QueryRow(ctx, sql::kChatIsGroup, chat).Scan(is_group)) {
      if (base::Is(err, base::sqlite::ErrNoRows())) continue;
      return base::Fail(err);
    }
    if (is_group) continue;
    std::vector<std::int64_t> days;
    // Each pass reads the chat's times from `bound` on. A message at or past
    // `end` may start a new day; the ones before it share the day of the last
    // one counted and are read through, unless the day goes on for longer
    // than kReadAhead of them: then the pass ends and the next one seeks to
    // `end`.
    for (std::optional<std::int64_t> bound = base::UnixMillis(since); bound;) {
      auto rows = tx->Query(ctx, sql::kTimesFrom, chat, *bound);
      if (!rows) return base::Fail(rows.error());
      bound.reset();
      std::optional<std::int64_t> end;
      int ahead = 0;
      while (rows->Next()) {
        std::int64_t ms = 0;
        if (Error err = rows->Scan(ms)) return base::Fail(err);
        if (end && ms < *end) {
          if (++ahead < kReadAhead) continue;
          bound = end;
          break;
        }
        ahead = 0;
        std::int64_t day = model::Day(base::FromUnixMillis(ms), zone);
        if (days.empty() || days.back() != day) days.push_back(day);
        end = nextBound(ms, zone);
      }
      if (Error err = rows->Close()) return base::Fail(err);
    }
    if (!days.empty()) out.emplace(chat, std::move(days));
  }
  if (Error err = tx->Rollback()) return base::Fail(err);
  return out;
}

}  // namespace ferrylink::store
