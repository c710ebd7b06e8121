// The store the benchmarks run on: 5,000 chats and 1,000,000 messages over
// two years, in a realistic mix (one-to-one and group chats, archived and
// muted ones, chats the user never writes in, both directions, reactions
// with and without text, system messages, long texts). Generated once with a
// fixed seed and cached as a file; generation is never measured.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace ferrylink::bench {

struct Scale {
  int chats = 5000;
  std::int64_t messages = 1'000'000;
};

// The instant the generated history ends, in Unix milliseconds; messages
// span the two years before it.
inline constexpr std::int64_t kNowMs = 1'717'200'000'000;  // 2024-06-01
inline constexpr std::int64_t kTwoYearsMs = 730LL * 24 * 3600 * 1000;

// Returns the path of the cached store for `scale` inside `cache_dir`,
// generating it first when it is missing. Exits the process on failure.
std::string EnsureStore(const std::string& cache_dir, const Scale& scale);

// Runs `sql` on `db`; exits with SQLite's message on failure.
void Exec(sqlite3* db, const char* sql);

// Opens a plain connection with the store's settings; exits on failure.
sqlite3* OpenRaw(const std::string& path);

// Drops what the store keeps beside its two tables and their indexes: every
// trigger, and every other table (the search index and the chats' last
// turns). Such a store writes as one from before those were added. Exits on
// failure.
void DropDerived(sqlite3* db);

}  // namespace ferrylink::bench
