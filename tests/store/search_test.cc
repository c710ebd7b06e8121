#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>

#include "testing/older_store.h"
#include "testing/sqlite_rows.h"
#include "tests/store/fixture.h"

namespace ferrylink::store {

void PrintTo(const SnippetMatch& m, std::ostream* os) { *os << "[" << m.start << "," << m.end << ")"; }

namespace {

using Ids = std::vector<std::string>;

class SearchTest : public StoreTest {
 protected:
  // Every hit for `query`, page after page of `limit`, as message ids in
  // the order returned; fails the test on error or a page loop.
  Ids All(std::string_view query, std::string_view chat = "", std::int64_t limit = 1000) {
    Ids out;
    std::string cursor;
    for (int page = 0; page < 10000; ++page) {
      auto p = store_->SearchMessages(ctx_, query, chat, limit, cursor);
      EXPECT_TRUE(p.has_value()) << query << ": " << p.error().message();
      if (!p) return out;
      EXPECT_LE(static_cast<std::int64_t>(p->hits.size()), limit);
      for (const SearchHit& h : p->hits) out.push_back(h.message.ChatID + "/" + h.message.MessageID);
      if (p->next_cursor.empty()) return out;
      EXPECT_EQ(static_cast<std::int64_t>(p->hits.size()), limit) << "a short page with a cursor";
      cursor = p->next_cursor;
    }
    ADD_FAILURE() << "paging did not end";
    return out;
  }

  std::int64_t Count(std::string_view sql) {
    std::int64_t n = -1;
    base::Error err = store_->DBForTesting().QueryRow(ctx_, sql).Scan(n);
    EXPECT_FALSE(err) << sql << ": " << err.message();
    return n;
  }

  // FTS5's own check that the index holds exactly the entries the content
  // table gives it.
  void ExpectIndexIntact() {
    auto r = store_->DBForTesting().Exec(ctx_, "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')");
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
};

TEST_F(SearchTest, QueriesMatchWordsPrefixesAndScripts) {
  struct Stored {
    std::string id, kind, text;
  } stored[] = {
      {"fox", "text", "The quick brown Fox jumps over the lazy dog"},
      {"cafe", "text", "Meet at the Café Münster at noon"},
      {"plain", "text", "cafe munster, noon again"},
      {"decomposed", "text", "cafe\xcc\x81 with a combining accent"},
      {"jp", "text", "私は東京に住んでいます"},
      {"zh", "media", "北京欢迎你"},
      {"th", "text", "ฉันรักภาษาไทย"},
      {"syntax", "text", "say \"hi\" * AND (or) key:value NEAR"},
      {"reaction", "reaction", "quick"},
      {"system", "system", "quick brown"},
      {"caption", "media", "photo of the brown bear"},
      {"tomato", "text", "tomato soup at 5 o'clock"},
      {"tomorrow", "text", "tomorrow at 6 o'clocks, 東京abcdef"},
  };
  std::int64_t ts = 1000;
  for (const Stored& s : stored) Add(Msg("a", s.id, false, ts++, s.kind, s.text));

  struct Case {
    std::string query;
    Ids want;  // message ids, newest first
  } cases[] = {
      {"quick fox", {"fox"}},
      {"fox quick", {"fox"}},         // any order
      {"FOX   QUICK", {"fox"}},       // case, several spaces
      {"qui", {"fox"}},               // last word as a prefix
      {"qui fox", {}},                // only the last word
      {"brown", {"caption", "fox"}},  // reactions and system records left out
      {"bear bro", {"caption"}},
      {"bro bear", {}},
      {"cafe", {"decomposed", "plain", "cafe"}},  // diacritics ignored either way
      {"CAFÉ MÜNSTER", {"plain", "cafe"}},
      {"münster café", {"plain", "cafe"}},
      {"東京", {"tomorrow", "jp"}},  // substrings of spaceless text
      {"京に住", {"jp"}},
      {"東に", {}},  // characters that are not side by side
      {"欢迎", {"zh"}},
      {"ภาษา", {"th"}},
      {"\"hi\"", {"syntax"}},  // FTS5 syntax is plain text
      {"key:value", {"syntax"}},
      {"(or)", {"syntax"}},
      {"AND", {"syntax"}},
      {"NEAR", {"syntax"}},
      {"quick OR bear", {}},
      {"* (", {}},  // nothing to match, not an error
      {"\"", {}},
      {"", {}},
      {" \t ", {}},
      {"x", {}},
      // A last word longer than the prefix index's three characters: the
      // rows that share only its start are left out.
      {"tomat", {"tomato"}},
      {"tomor", {"tomorrow"}},
      {"tom", {"tomorrow", "tomato"}},
      {"soup tomato", {"tomato"}},
      {"tomatoes", {}},
      {"o'clock", {"tomorrow", "tomato"}},  // the tokens "o" "clock"
      {"o'clocks", {"tomorrow"}},
      {"a'clock", {}},
      {"o'clock!", {"tomorrow", "tomato"}},
      {"京abcde", {"tomorrow"}},
      {"東京abcdefg", {}},
      {"東abcd", {}},
  };
  for (const Case& c : cases) {
    Ids want;
    for (const std::string& id : c.want) want.push_back("a/" + id);
    EXPECT_EQ(All(c.query), want) << "query: " << c.query;
  }
}

TEST_F(SearchTest, SnippetsMarkTheMatches) {
  Add(Msg("a", "1", false, 1, "text", "one two three Four five"));
  Add(Msg("a", "2", false, 2, "text", "私は東京に住んでいます"));
  auto p = store_->SearchMessages(ctx_, "four tw", "", 10, "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->hits.size(), 1u);
  EXPECT_EQ(p->hits[0].snippet, "one [two] three [Four] five");
  model::Message want = Msg("a", "1", false, 1, "text", "one two three Four five");
  want.Network = model::kNetwork;
  EXPECT_EQ(p->hits[0].message, want);
  p = store_->SearchMessages(ctx_, "東京", "", 10, "");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->hits.size(), 1u);
  // Side by side matches share one mark; a long text is cut to ten words.
  EXPECT_EQ(p->hits[0].snippet, "私は[東京]に住んでいま…");
}

// The snippet without brackets and the matched runs in it, in code points:
// a text's own brackets are text there, and a text holding the characters
// the store marks matches with gets its bracketed snippet alone.
TEST_F(SearchTest, SnippetsSayWhereTheMatchesAre) {
  using Runs = std::vector<SnippetMatch>;
  struct Case {
    std::string text, query, snippet;
    std::optional<std::string> plain;
    Runs runs;
  } cases[] = {
      {"one two three Four five", "four tw", "one [two] three [Four] five", "one two three Four five",
       Runs{{4, 7}, {14, 18}}},
      {"see [hello] there", "hello", "see [[hello]] there", "see [hello] there", Runs{{5, 10}}},
      {"Grüße aus Zürich", "zurich", "Grüße aus [Zürich]", "Grüße aus Zürich", Runs{{10, 16}}},
      {"私は東京に住んでいます", "東京", "私は[東京]に住んでいま…", "私は東京に住んでいま…", Runs{{2, 4}}},
      {"odd \x01 one [x] \x02 hello", "hello", "odd \x01 one [x] \x02 [hello]", std::nullopt, Runs{}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string chat = fmt::format("c{}", n++);
    Add(Msg(chat, "1", false, 1, "text", c.text));
    auto p = store_->SearchMessages(ctx_, c.query, chat, 10, "");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    ASSERT_EQ(p->hits.size(), 1u) << c.text;
    EXPECT_EQ(p->hits[0].snippet, c.snippet) << c.text;
    EXPECT_EQ(p->hits[0].snippet_text, c.plain) << c.text;
    EXPECT_EQ(p->hits[0].matches, c.runs) << c.text;
  }
}

// Paging with every page size, over hits many of which share a timestamp,
// returns each hit once, newest first (stored later first among equal
// times); a chat filter pages the same way.
TEST_F(SearchTest, CursorPagesThroughEveryHitOnce) {
  Ids want;
  for (int i = 0; i < 23; ++i) {
    std::string chat = i % 3 == 0 ? "b" : "a";
    std::string id = fmt::format("m{:02}", i);
    Add(Msg(chat, id, i % 2 == 0, 100 + i / 5, "text", "hello world"));
    want.insert(want.begin(), chat + "/" + id);
  }
  Add(Msg("a", "other", false, 500, "text", "goodbye"));
  Ids wantB;
  std::copy_if(want.begin(), want.end(), std::back_inserter(wantB), [](const std::string& s) { return s[0] == 'b'; });
  for (std::int64_t limit : {1, 2, 5, 22, 23, 24}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(All("hello", "", limit), want);
    EXPECT_EQ(All("wor", "b", limit), wantB);
  }
  // limit 0 is the default page of 50.
  auto p = store_->SearchMessages(ctx_, "hello", "", 0, "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hits.size(), want.size());
  EXPECT_TRUE(p->next_cursor.empty());
}

TEST_F(SearchTest, ForeignCursorsAreRefused) {
  Add(Msg("a", "1", false, 1, "text", "hello"));
  // The earlier form "<time>.<rowid>" among them: its page would not be
  // the one it named.
  for (std::string cursor : {"x", "1", "1.", ".1", "1.0", "1.-3", "1.2.3", "1.2 ", "99999999999999999999.1", "a.b",
                             "1.1", "k", "k1.5", "k 1", "k99999999999999999999", "K1", "1700000000000.3"}) {
    auto p = store_->SearchMessages(ctx_, "hello", "", 10, cursor);
    ASSERT_FALSE(p.has_value()) << cursor;
    EXPECT_TRUE(base::Is(p.error(), ErrInvalidCursor())) << cursor << ": " << p.error().message();
  }
}

// The words of a text as the oracle sees them: ASCII letters and digits
// lowercased, the accented letters the random texts use folded, every
// other ASCII character a separator, each CJK character a word of its own.
std::vector<std::string> OracleWords(const std::string& text) {
  static const std::map<std::string, char> fold = {{"é", 'e'}, {"É", 'e'}, {"ü", 'u'}, {"Ü", 'u'}, {"ñ", 'n'}};
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) {
        cur += static_cast<char>(std::tolower(c));
      } else {
        flush();
      }
      ++i;
      continue;
    }
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string ch = text.substr(i, n);
    if (auto it = fold.find(ch); it != fold.end()) {
      cur += it->second;
    } else {  // the random texts hold no other non-ASCII than CJK
      flush();
      words.push_back(ch);
    }
    i += n;
  }
  flush();
  return words;
}

// Whether `words` holds every query word, each as a run of words (the last
// one's last word as a prefix).
bool OracleMatches(const std::vector<std::string>& words, const std::vector<std::vector<std::string>>& query) {
  for (std::size_t q = 0; q < query.size(); ++q) {
    const auto& phrase = query[q];
    bool last = q + 1 == query.size();
    bool found = false;
    for (std::size_t i = 0; !found && i + phrase.size() <= words.size(); ++i) {
      found = true;
      for (std::size_t k = 0; found && k < phrase.size(); ++k) {
        bool prefix = last && k + 1 == phrase.size();
        found = prefix ? words[i + k].starts_with(phrase[k]) : words[i + k] == phrase[k];
      }
    }
    if (!found) return false;
  }
  return true;
}

// Random stores written through every write path: the hits of each query
// are those a plain scan of the stored texts finds, in the same order, and
// FTS5 finds its index consistent.
TEST_F(SearchTest, IndexMatchesAScanOnRandomStores) {
  // "apply" and "chew" share their first three letters with words the
  // queries ask for whole.
  const std::vector<std::string> vocab = {"apple",  "Apple", "APPLE", "applé", "banana", "Bañana",
                                          "cherry", "über",  "uber",  "date",  "東",     "京",
                                          "都",     "x1",    "tree",  "tr",    "apply",  "chew"};
  const std::vector<std::string> kinds = {"text", "text", "text", "media", "reaction", "system"};
  const std::vector<std::string> queries = {"apple", "app", "banana cherry", "uber", "über tr", "東京",
                                            "京",    "x",   "date apple",    "ch",   "tree",    "都 b"};
  // Odd seeds: halfway, the store is put back to where an upgraded older
  // store starts (nothing keyed, everything waiting), and the build runs in
  // small steps between the writes that follow.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    auto fresh = Store::Open(ctx_, ":memory:");
    ASSERT_TRUE(fresh.has_value());
    store_ = std::move(*fresh);
    std::mt19937 rng(seed);
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    auto text = [&] {
      std::string t;
      int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) {
        t += pick(vocab);
        t += pick(std::vector<std::string>{" ", " ", "", ", ", "-"});
      }
      return t;
    };
    std::vector<std::pair<std::string, std::string>> ids;  // every message made, stored or not
    for (int step = 0; step < 400; ++step) {
      if (seed % 2 == 1 && step == 200) {
        auto r = store_->DBForTesting().Exec(
            ctx_,
            "INSERT INTO messages_fts (messages_fts) VALUES ('delete-all'); DELETE FROM search_keys; "
            "INSERT INTO search_backfill (id, done, upto) SELECT 1, 0, max(rowid) FROM messages HAVING count(*) > 0");
        ASSERT_TRUE(r.has_value()) << r.error().message();
      }
      if (step > 200 && rng() % 4 == 0) {
        auto p = store_->BuildSearchIndex(ctx_, 1 + rng() % 8);
        ASSERT_TRUE(p.has_value()) << p.error().message();
      }
      std::string chat = fmt::format("c{}", rng() % 6);
      std::int64_t ts = static_cast<std::int64_t>(rng() % 50);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          std::string id = fmt::format("m{}", step);
          Add(Msg(chat, id, rng() % 2, ts, pick(kinds), text()));
          ids.emplace_back(chat, id);
          break;
        }
        case 3: {
          model::HistoryBatch b;
          b.Chats = {Update(chat)};
          for (int i = 0; i < 5; ++i) {
            std::string id = fmt::format("h{}-{}", step, i);
            b.Messages.push_back(Msg(chat, id, rng() % 2, ts + i, pick(kinds), text()));
            ids.emplace_back(chat, id);
          }
          ASSERT_TRUE(store_->ApplyHistory(ctx_, b).has_value());
          break;
        }
        case 4:
        case 5:
          if (!ids.empty()) {
            auto [c, id] = pick(ids);
            (void)store_->UpdateMessageText(ctx_, c, id, text());  // not found is fine
          }
          break;
        case 6:
          if (!ids.empty()) {
            auto [c, id] = pick(ids);
            EXPECT_FALSE(store_->DeleteMessage(ctx_, c, id));
          }
          break;
        case 7:
          EXPECT_FALSE(store_->ClearChat(ctx_, chat, base::FromUnixMillis(ts / 3)));
          break;
        case 8:
          if (rng() % 4 == 0) {
            ASSERT_TRUE(store_->DeleteChat(ctx_, chat, base::FromUnixMillis(ts)).has_value());
          }
          break;
        case 9:
          if (rng() % 40 == 0) {
            EXPECT_FALSE(store_->Reset(ctx_));
          }
          break;
      }
    }
    for (int i = 0; i < 1000; ++i) {
      auto p = store_->BuildSearchIndex(ctx_, 16);
      ASSERT_TRUE(p.has_value()) << p.error().message();
      if (p->complete) break;
    }
    ExpectIndexIntact();

    // The oracle: every text or media message, newest first.
    struct Row {
      std::string key;
      std::vector<std::string> words;
      std::string chat;
    };
    std::vector<Row> rows;
    {
      auto r =
          store_->DBForTesting().Query(ctx_,
                                       "SELECT chat_id, message_id, text FROM messages WHERE kind IN ('text', 'media') "
                                       "ORDER BY timestamp DESC, rowid DESC");
      ASSERT_TRUE(r.has_value());
      std::string c, id, t;
      while (r->Next()) {
        ASSERT_FALSE(r->Scan(c, id, t));
        rows.push_back(Row{c + "/" + id, OracleWords(t), c});
      }
    }
    for (const std::string& q : queries) {
      std::vector<std::vector<std::string>> phrases;
      for (std::size_t i = 0, j; i < q.size(); i = j + 1) {
        j = q.find(' ', i);
        if (j == std::string::npos) j = q.size();
        phrases.push_back(OracleWords(q.substr(i, j - i)));
      }
      for (std::string chat : {"", "c1"}) {
        Ids want;
        for (const Row& r : rows) {
          if ((chat.empty() || r.chat == chat) && OracleMatches(r.words, phrases)) want.push_back(r.key);
        }
        EXPECT_EQ(All(q, chat, 7), want) << "query: " << q << " chat: " << chat;
      }
    }
  }
}

// A store of the version before the index gains it on open: search waits
// for the build, writes meanwhile keep the index exact, and the build in
// batches ends with every message found once.
TEST_F(SearchTest, OlderStoreGainsTheIndex) {
  store_.reset();
  std::string file = dir_.File("old.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = std::string(ferrylink::testing::kStoreVersion3Tables) +
                      "INSERT INTO chats (chat_id) VALUES ('a'), ('b'), ('c');"
                      "INSERT INTO messages VALUES ('b', 'b1', 's', 1, 50, 'text', 'later');"
                      "INSERT INTO messages VALUES ('c', 'c1', 's', 0, 60, 'system', '');";
    for (int i = 0; i < 20; ++i) {
      sql += fmt::format("INSERT INTO messages VALUES ('a', 'old{}', 's', 0, {}, '{}', 'word{} common');", i, i,
                         i % 5 == 0 ? "reaction" : "text", i);
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto s = Store::Open(ctx_, file);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store_ = std::move(*s);
  // The chats' last turns were recorded on open: the list with a limit
  // walks them (b's text is newer than a's; c has no turn).
  for (std::int64_t limit : {1, 2, 3}) {
    auto chats = store_->ListChats(ctx_, true, limit);
    ASSERT_TRUE(chats.has_value()) << chats.error().message();
    std::vector<std::string> ids;
    for (const model::Chat& c : *chats) ids.push_back(c.ChatID);
    std::vector<std::string> want = {"b", "a", "c"};
    want.resize(static_cast<std::size_t>(limit));
    EXPECT_EQ(ids, want) << limit;
  }
  auto page = store_->SearchMessages(ctx_, "common", "", 10, "");
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(base::Is(page.error(), ErrSearchIndexBuilding())) << page.error().message();
  auto state = store_->SearchIndexState(ctx_);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->complete);
  EXPECT_EQ(state->total, 22);  // rowids of every message, the other chats' too

  // Writes while the older messages wait: a new one, an edit and a
  // deletion of older ones.
  Add(Msg("a", "new", false, 100, "text", "fresh common"));
  EXPECT_FALSE(store_->UpdateMessageText(ctx_, "a", "old3", "edited common"));
  EXPECT_FALSE(store_->DeleteMessage(ctx_, "a", "old4"));
  ExpectIndexIntact();

  std::int64_t last = -1;
  for (int i = 0; i < 100; ++i) {
    auto p = store_->BuildSearchIndex(ctx_, 3);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_GT(p->done, last);
    last = p->done;
    if (p->complete) break;
  }
  state = store_->SearchIndexState(ctx_);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->complete);
  ExpectIndexIntact();

  Ids want = {"a/new"};
  for (int i = 19; i >= 0; --i) {
    if (i % 5 != 0 && i != 4) want.push_back(fmt::format("a/old{}", i));
  }
  EXPECT_EQ(All("common"), want);
  EXPECT_EQ(All("later"), Ids{"b/b1"});
  EXPECT_EQ(All("edited"), Ids{"a/old3"});
  EXPECT_EQ(All("word3"), Ids{});

  // Reopened, it is current and complete.
  store_.reset();
  s = Store::Open(ctx_, file);
  ASSERT_TRUE(s.has_value());
  store_ = std::move(*s);
  EXPECT_EQ(All("common").size(), want.size());
  std::int64_t version = 0;
  EXPECT_FALSE(store_->DBForTesting().QueryRow(ctx_, "PRAGMA user_version").Scan(version));
  EXPECT_EQ(version, 5);
}

// A chat filter matches the chat exactly, not a chat whose id holds the
// same words or begins the same; times far apart, before 1970 included,
// sort newest first, and a text that holds the chat's id is no hit of a
// search for it.
TEST_F(SearchTest, ChatFilterIsExactAndTimesSortAcrossTheRange) {
  struct Stored {
    std::string chat, id;
    std::int64_t ts;
    std::string text;
  } stored[] = {
      {"123-456@g.us", "wide", 5, "hello there"},
      {"456@g.us", "narrow", 6, "hello again"},
      {"456@g.usx", "longer", 7, "hello more"},
      {"a", "pre1970", -86400000, "hello old"},
      {"a", "epoch", 0, "hello zero"},
      {"a", "far", 7258118400000, "hello 2200"},   // the year 2200
      {"a", "ids", 8, "hello 343536406726E7573"},  // hex of "456@g.us" written out
  };
  for (const Stored& s : stored) Add(Msg(s.chat, s.id, false, s.ts, "text", s.text));
  struct Case {
    std::string query, chat;
    Ids want;
  } cases[] = {
      {"hello",
       "",
       {"a/far", "a/ids", "456@g.usx/longer", "456@g.us/narrow", "123-456@g.us/wide", "a/epoch", "a/pre1970"}},
      {"hello", "456@g.us", {"456@g.us/narrow"}},
      {"hello", "123-456@g.us", {"123-456@g.us/wide"}},
      {"hel", "a", {"a/far", "a/ids", "a/epoch", "a/pre1970"}},
      {"hello", "456", {}},
      {"hello", "g.us", {}},
      {"3435", "", {"a/ids"}},
      {"3435", "456@g.us", {}},
      {"3132", "", {}},  // the chat column (hex of the id) is not searched for words
      {"61", "a", {}},
  };
  for (const Case& c : cases) {
    for (std::int64_t limit : {1, 3, 1000}) {
      EXPECT_EQ(All(c.query, c.chat, limit), c.want) << c.query << " in " << c.chat << " by " << limit;
    }
  }
}

// A store of version 4, whose index was keyed by rowid, is keyed by time
// on open: its old index goes in the build's first step, the build keys
// the older messages around writes made meanwhile, and of equal times a
// message stored during the build comes after the older ones, as it would
// have. A cursor of the old form is refused.
TEST_F(SearchTest, VersionFourStoreIsKeyedAnew) {
  store_.reset();
  std::string file = dir_.File("v4.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = std::string(ferrylink::testing::kStoreVersion3Tables) +
                      std::string(ferrylink::testing::kStoreVersion4Search) +
                      "INSERT INTO chats (chat_id) VALUES ('a'), ('b');";
    // Every third message in chat b; many share a millisecond.
    for (int i = 0; i < 30; ++i) {
      sql += fmt::format("INSERT INTO messages VALUES ('{}', 'old{}', 's', 0, {}, '{}', 'tie word{}');",
                         i % 3 == 0 ? "b" : "a", i, 100 + i / 7, i % 10 == 9 ? "reaction" : "text", i);
    }
    // A build of the rowid index left halfway.
    sql += "INSERT INTO search_backfill VALUES (1, 0, 0);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto s = Store::Open(ctx_, file);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store_ = std::move(*s);
  EXPECT_EQ(Count("PRAGMA user_version"), 5);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_schema WHERE name = 'search_retired'"), 1);
  auto page = store_->SearchMessages(ctx_, "tie", "", 10, "");
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(base::Is(page.error(), ErrSearchIndexBuilding())) << page.error().message();
  auto state = store_->SearchIndexState(ctx_);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->complete);
  EXPECT_EQ(state->done, 0);
  EXPECT_EQ(state->total, 30);

  // Writes while the older messages wait: new ones in the older ones'
  // milliseconds, an edit and a deletion of older ones.
  Add(Msg("a", "new1", false, 101, "text", "tie fresh"));
  Add(Msg("b", "new2", false, 100, "text", "tie fresh"));
  EXPECT_FALSE(store_->UpdateMessageText(ctx_, "a", "old4", "tie edited"));
  EXPECT_FALSE(store_->DeleteMessage(ctx_, "a", "old8"));

  auto p = store_->BuildSearchIndex(ctx_, 4);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->done, 0);  // the first step drops the old index alone
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_schema WHERE name = 'search_retired'"), 0);
  // A message stored between two steps of the build.
  ASSERT_TRUE((p = store_->BuildSearchIndex(ctx_, 4)).has_value());
  EXPECT_EQ(p->done, 4);
  Add(Msg("a", "new3", false, 103, "text", "tie between"));
  for (int i = 0; i < 20 && !p->complete; ++i) {
    p = store_->BuildSearchIndex(ctx_, 4);
    ASSERT_TRUE(p.has_value()) << p.error().message();
  }
  EXPECT_TRUE(p->complete);
  ExpectIndexIntact();

  Ids want;
  auto r = store_->DBForTesting().Query(ctx_,
                                        "SELECT chat_id || '/' || message_id FROM messages WHERE kind = 'text' "
                                        "ORDER BY timestamp DESC, rowid DESC");
  ASSERT_TRUE(r.has_value());
  while (r->Next()) ASSERT_FALSE(r->Scan(want.emplace_back()));
  ASSERT_EQ(want.size(), 30u - 3 - 1 + 3);
  for (std::int64_t limit : {1, 2, 7, 50}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(All("tie", "", limit), want);
    Ids inB;
    std::copy_if(want.begin(), want.end(), std::back_inserter(inB), [](const std::string& id) { return id[0] == 'b'; });
    EXPECT_EQ(All("tie", "b", limit), inB);
  }
  EXPECT_EQ(All("edited"), Ids{"a/old4"});
  EXPECT_EQ(All("word4"), Ids{});
  EXPECT_EQ(All("word8"), Ids{});
  p = store_->BuildSearchIndex(ctx_, 4);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->complete);
  for (std::string cursor : {"101.31", "100.1"}) {
    auto old = store_->SearchMessages(ctx_, "tie", "", 10, cursor);
    ASSERT_FALSE(old.has_value()) << cursor;
    EXPECT_TRUE(base::Is(old.error(), ErrInvalidCursor())) << cursor;
  }
}

// A history chunk is keyed and indexed once, after its inserts, rather than
// row by row: the keys, and so the order of the hits, are those the
// triggers give the same messages stored one after another, ties in one
// millisecond (with a message stored before the chunk) and times going
// back and forth included; a chunk during a build is left to the build.
TEST_F(SearchTest, AChunkIsIndexedAsItsMessagesOneByOne) {
  auto oneByOne = Store::Open(ctx_, dir_.File("one-by-one.db"));
  ASSERT_TRUE(oneByOne.has_value()) << oneByOne.error().message();
  const std::vector<model::Message> before = {Msg("c", "old", false, 5, "text", "tie stored before"),
                                              Msg("d", "other", true, 9, "media", "tie in another chat")};
  model::HistoryBatch chunk;
  chunk.Chats = {Update("c"), Update("d")};
  chunk.Messages = {
      Msg("c", "a", false, 5, "text", "tie one"),     Msg("c", "b", true, 9, "text", "later tie"),
      Msg("c", "r", false, 5, "reaction", "tie"),     Msg("d", "e", false, 5, "media", "tie caption"),
      Msg("c", "empty", false, 5, "text", ""),        Msg("c", "f", false, 3, "text", "earlier tie"),
      Msg("c", "s", false, 5, "system", "tie"),       Msg("d", "g", true, 5, "text", "tie three"),
      Msg("c", "old", false, 5, "text", "tie again"),  // stored already: left as it is
  };
  for (const model::Message& m : before) {
    Add(m);
    ASSERT_TRUE((*oneByOne)->AddMessage(ctx_, Update(m.ChatID), m).has_value());
  }
  auto applied = store_->ApplyHistory(ctx_, chunk);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(applied->inserted, 8);
  for (const model::Message& m : chunk.Messages) {
    ASSERT_TRUE((*oneByOne)->AddMessage(ctx_, Update(m.ChatID), m).has_value());
  }
  const std::string keys =
      "SELECT k.key, m.chat_id, m.message_id FROM search_keys k JOIN messages m ON m.rowid = k.message_rowid "
      "ORDER BY k.key";
  std::vector<std::string> want = ferrylink::testing::QueryFile(dir_.File("one-by-one.db"), keys);
  EXPECT_EQ(want.size(), 8u);  // the text and media messages, the empty one too
  EXPECT_EQ(ferrylink::testing::QueryFile(path(), keys), want);
  EXPECT_EQ(All("tie"), (Ids{"c/b", "d/other", "d/g", "d/e", "c/a", "c/old", "c/f"}));
  EXPECT_TRUE(ferrylink::testing::QueryFile(path(), "SELECT * FROM search_backfill").empty());
  ExpectIndexIntact();

  // During a build the chunk's messages are the triggers' (past the
  // build's range) and the range stays as it was.
  ASSERT_TRUE(store_->DBForTesting().Exec(ctx_, "INSERT INTO search_backfill (id, done, upto) VALUES (1, 0, 2)"));
  model::HistoryBatch next;
  next.Chats = {Update("c")};
  next.Messages = {Msg("c", "n", false, 5, "text", "tie during a build")};
  ASSERT_TRUE(store_->ApplyHistory(ctx_, next).has_value());
  EXPECT_EQ(ferrylink::testing::QueryFile(path(), "SELECT done, upto FROM search_backfill"),
            (std::vector<std::string>{"0|2"}));
  (void)(*oneByOne)->Close();
}

// Emptying a store in the middle of a build leaves nothing to build, and
// messages stored afterwards (which take the freed rowids) are indexed.
TEST_F(SearchTest, ResetEndsABuild) {
  ASSERT_TRUE(store_->DBForTesting().Exec(ctx_, "INSERT INTO search_backfill (id, done, upto) VALUES (1, 0, 10)"));
  EXPECT_FALSE(store_->Reset(ctx_));
  auto state = store_->SearchIndexState(ctx_);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->complete);
  Add(Msg("a", "1", false, 1, "text", "after reset"));
  EXPECT_EQ(All("reset"), Ids{"a/1"});
  ExpectIndexIntact();
}

}  // namespace
}  // namespace ferrylink::store
