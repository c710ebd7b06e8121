#include "cmd/ferrylink/search_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "testing/older_store.h"
#include "testing/temp_dir.h"

namespace ferrylink::cmd {
namespace {

// A store.db as the version before the search index wrote it, with
// `messages` text messages in one chat, opened by the store (which leaves
// them to be indexed).
std::unique_ptr<store::Store> OlderStore(const std::string& path, int messages) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = std::string(ferrylink::testing::kStoreVersion3Tables) +
                    "INSERT INTO chats (chat_id) VALUES ('a');"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(messages) +
                    ") INSERT INTO messages SELECT 'a', 'm' || i, 's', 0, i, 'text', 'word' || i || ' shared' FROM n;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  auto s = store::Store::Open(base::Background(), path);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::int64_t Hits(store::Store& s, std::string_view query) {
  auto page = s.SearchMessages(base::Background(), query, "", 1000, "");
  EXPECT_TRUE(page.has_value()) << page.error().message();
  return page ? static_cast<std::int64_t>(page->hits.size()) : -1;
}

// The foreground build reports each tenth it reaches, then the end; a
// built store reports nothing.
TEST(SearchIndexTest, ForegroundBuildShowsProgress) {
  testing::TempDir dir;
  auto s = OlderStore(dir.File("store.db"), 12000);
  ASSERT_NE(s, nullptr);
  base::BufferWriter progress;
  ASSERT_FALSE(buildSearchIndex(base::Background(), *s, progress));
  EXPECT_EQ(progress.str(),
            "Building the search index: 0%\n"
            "Building the search index: 40%\n"
            "Building the search index: 80%\n"
            "Search index built.\n");
  EXPECT_EQ(Hits(*s, "word11999"), 1);
  base::BufferWriter again;
  ASSERT_FALSE(buildSearchIndex(base::Background(), *s, again));
  EXPECT_EQ(again.str(), "");
}

// The background build completes on its own; one stopped at once leaves a
// store whose build the next one finishes.
TEST(SearchIndexTest, BackgroundBuildCompletesOrStopsCleanly) {
  for (bool stopAtOnce : {false, true}) {
    SCOPED_TRACE(stopAtOnce);
    testing::TempDir dir;
    auto s = OlderStore(dir.File("store.db"), 12000);
    ASSERT_NE(s, nullptr);
    {
      BackgroundIndexBuild build(base::Background(), *s, logging::Logger());
      if (!stopAtOnce) build.Wait();
    }
    auto state = s->SearchIndexState(base::Background());
    ASSERT_TRUE(state.has_value());
    if (!stopAtOnce) {
      EXPECT_TRUE(state->complete);
    }
    BackgroundIndexBuild resumed(base::Background(), *s, logging::Logger());
    resumed.Wait();
    EXPECT_EQ(Hits(*s, "word1 shared"), 1);
    EXPECT_EQ(Hits(*s, "shared"), 1000);
    auto check = s->DBForTesting().Exec(base::Background(),
                                        "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')");
    EXPECT_TRUE(check.has_value()) << check.error().message();
  }
}

}  // namespace
}  // namespace ferrylink::cmd
