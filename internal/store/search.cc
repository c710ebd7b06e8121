// Full-text search over the stored messages, and the building of the index
// for messages a store held before it had one. The index itself, its
// triggers and the backfill range are in the schema (store.cc).
#include <charconv>
#include <limits>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace ferrylink::store {

namespace {

using base::Error;

constexpr std::int64_t kDefaultHits = 50;
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

// The hits, newest first: FTS5 walks the index down from the cursor's key
// and stops after ?3 rows, so a page costs about its own hits however many
// there are; snippets are made for those rows alone. ?1 the match
// expression, ?2 the cursor's key (the bound, exclusive), ?3 the number of
// rows. kSearchChecked keeps only the rows whose text holds the phrase ?4
// as a prefix phrase (matchExpression says when).
#define FL_SEARCH(check)                                                                                         \
  "SELECT m.chat_id, m.message_id, m.sender_id, m.from_me, m.timestamp, m.kind, m.text, h.key, h.snippet FROM (" \
  "SELECT rowid AS key, snippet(messages_fts, 0, '\x01', '\x02', '…', 10) AS snippet FROM messages_fts WHERE " \
  "messages_fts MATCH ?1 AND rowid < ?2" check                                                                   \
  " ORDER BY rowid DESC LIMIT ?3) h JOIN search_keys k ON k.key = "                                              \
  "h.key JOIN messages m ON m.rowid = k.message_rowid ORDER BY h.key DESC"
constexpr std::string_view kSearch = FL_SEARCH("");
constexpr std::string_view kSearchChecked = FL_SEARCH(" AND ferrylink_prefix(messages_fts, ?4)");
#undef FL_SEARCH

// The snippets mark matches with U+0001 and U+0002, which no text a person
// writes holds, so that the marks can be told from the text's own brackets
// (unmark). For a text that holds one of them, the snippet of hit ?2 is
// made again with brackets (?1 the match expression).
constexpr std::string_view kMarks = "\x01\x02";  // the opening mark, the closing one
constexpr std::string_view kBracketSnippet =
    "SELECT snippet(messages_fts, 0, '[', ']', '…', 10) FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2";

// The prefix lengths, in characters, the index keeps a prefix index for
// (the schema's prefix option, store.cc).
constexpr std::size_t kIndexedPrefix = 3;

constexpr std::string_view kBackfillRange = "SELECT done, upto FROM search_backfill";

// Keys for the text and media messages in (?1, ?2], by the triggers' rule
// (store.cc) from the half of each millisecond's counters that starts at
// ?3, one past the largest there, in storage order. A build keys the older
// messages from the lower half (0), so that of equal times they sort
// before every message keyed later; a history chunk keys its own from the
// upper half (32768), as the triggers would have. The rows are read before
// any is written, so the row number tells apart the rows of one
// millisecond within the batch.
constexpr std::string_view kKeys =
    "INSERT INTO search_keys (key, message_rowid) SELECT base + ?3 + coalesce((SELECT max(key) + 1 FROM search_keys "
    "WHERE key BETWEEN base + ?3 AND base + ?3 + 32767) - base - ?3, 0) + row_number() OVER (PARTITION BY base ORDER "
    "BY rowid) - 1, rowid FROM (SELECT rowid, max(-140737488355328, min(timestamp, 140737488355327)) * 65536 AS base "
    "FROM messages WHERE rowid > ?1 AND rowid <= ?2 AND kind IN ('text', 'media'))";
constexpr std::int64_t kBuildHalf = 0;
constexpr std::int64_t kTriggerHalf = 32768;

// Their entries, in key order, the order FTS5 takes them in without
// writing out what it holds so far; each key found among those of its
// millisecond. The messages drive the join (a seek into search_keys each):
// left to itself the planner walks every key, or builds an index of them.
constexpr std::string_view kEntries =
    "INSERT INTO messages_fts (rowid, text, chat) SELECT k.key, m.text, hex(m.chat_id) FROM messages m CROSS JOIN "
    "search_keys k ON k.key BETWEEN max(-140737488355328, min(m.timestamp, 140737488355327)) * 65536 AND "
    "max(-140737488355328, min(m.timestamp, 140737488355327)) * 65536 + 65535 AND +k.message_rowid = m.rowid "
    "WHERE m.rowid > ?1 AND m.rowid <= ?2 AND m.text <> '' ORDER BY k.key";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether `word` may hold a token: an ASCII letter or digit, or any
// character beyond ASCII. A word of ASCII punctuation alone tokenizes to
// nothing, and an empty phrase would make FTS5 match nothing or fail.
bool mayHoldToken(std::string_view word) {
  for (unsigned char c : word) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
  }
  return false;
}

// What a query asks of the index: an FTS5 expression, and a phrase the
// rows must also hold as a prefix phrase when the expression asks for
// less.
struct Match {
  std::string expr;   // empty when no word can match anything
  std::string check;  // empty when the expression says it all
};

// Appends `word` to `expr` as an FTS5 string: quoted, inner quotes
// doubled, so that no character has a meaning of its own.
void appendString(std::string& expr, std::string_view word) {
  expr += '"';
  for (char c : word) {
    if (c == '"') expr += '"';
    expr += c;
  }
  expr += '"';
}

// The match for `query`: each word an FTS5 string, the last one a prefix;
// words side by side must all match, in the text column (the chat
// column's hex would match words such as "cafe"). With a chat, also its
// token in the chat column.
//
// FTS5 answers a prefix of three characters from its prefix index, hit
// by hit; any other prefix it answers by merging the hits of every term
// under it first, tens of thousands for a common word. So a last word
// whose last token is longer asks the index for its first three
// characters, and the rows found are checked for the whole word.
Match matchExpression(std::string_view query, std::string_view chatID) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < query.size();) {
    while (i < query.size() && isSpace(static_cast<unsigned char>(query[i]))) ++i;
    std::size_t start = i;
    while (i < query.size() && !isSpace(static_cast<unsigned char>(query[i]))) ++i;
    if (i > start && mayHoldToken(query.substr(start, i - start))) words.push_back(query.substr(start, i - start));
  }
  Match m;
  if (words.empty()) return m;
  m.expr = "text : (";
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    appendString(m.expr, words[w]);
    m.expr += ' ';
  }
  std::string_view last = words.back();
  std::string_view asked = ShortenLastToken(last, kIndexedPrefix);
  appendString(m.expr, asked);
  m.expr += "*)";
  if (asked.size() < last.size()) m.check = last;
  if (!chatID.empty()) {
    // The same hex as the index's chat column: one token of letters and
    // digits, equal exactly when the chat ids are.
    constexpr char kHex[] = "0123456789ABCDEF";
    m.expr += " AND chat : \"";
    for (unsigned char c : chatID) {
      m.expr += kHex[c >> 4];
      m.expr += kHex[c & 0xF];
    }
    m.expr += '"';
  }
  return m;
}

// Fills the hit's snippet, with "[" and "]" for the marks, its text without
// them, and the marked runs in that text in code points.
void unmark(std::string_view marked, SearchHit& h) {
  h.snippet.reserve(marked.size());
  std::string& text = h.snippet_text.emplace();
  text.reserve(marked.size());
  std::int64_t at = 0, start = 0;
  for (char c : marked) {
    if (c == kMarks[0]) {
      h.snippet += '[';
      start = at;
    } else if (c == kMarks[1]) {
      h.snippet += ']';
      h.matches.push_back(SnippetMatch{.start = start, .end = at});
    } else {
      h.snippet += c;
      text += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++at;  // not a UTF-8 continuation byte
    }
  }
}

// A cursor is "k" and the search key of the last hit shown; the next page
// starts below it. A cursor of the rowid-keyed index ("<time>.<rowid>")
// has no meaning here and is refused.
std::string makeCursor(std::int64_t key) { return "k" + std::to_string(key); }

bool parseCursor(std::string_view cursor, std::int64_t& key) {
  if (!cursor.starts_with('k')) return false;
  cursor.remove_prefix(1);
  auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), key);
  return ec == std::errc() && end == cursor.data() + cursor.size() && !cursor.empty();
}

// The backfill range in `db`, or a complete progress when there is none.
base::Result<SearchIndexProgress> readProgress(const base::Context& ctx, base::sqlite::Executor& db) {
  SearchIndexProgress p;
  Error err = db.QueryRow(ctx, kBackfillRange).Scan(p.done, p.total);
  if (base::Is(err, base::sqlite::ErrNoRows())) return SearchIndexProgress{};
  if (err) return base::Fail(err);
  p.complete = false;
  return p;
}

}  // namespace

base::Result<std::optional<std::int64_t>> ChunkUpkeepFrom(const base::Context& ctx, execer& tx) {
  std::int64_t building = 0;
  if (Error err = tx.QueryRow(ctx, "SELECT count(*) FROM search_backfill").Scan(building)) return base::Fail(err);
  if (building > 0) return std::optional<std::int64_t>();
  std::int64_t from = 0;
  if (Error err = tx.QueryRow(ctx, "SELECT coalesce(max(rowid), 0) FROM messages").Scan(from)) return base::Fail(err);
  return std::optional<std::int64_t>(from);
}

Error IndexChunk(const base::Context& ctx, execer& tx, std::int64_t from) {
  if (auto r = tx.Exec(ctx, kKeys, from, kNoBound, kTriggerHalf); !r) return r.error();
  return ExecError(tx.Exec(ctx, kEntries, from, kNoBound));
}

const base::Error& ErrSearchIndexBuilding() {
  static const base::Error e = base::Error::Sentinel("search index is being built");
  return e;
}

const base::Error& ErrInvalidCursor() {
  static const base::Error e = base::Error::Sentinel("invalid cursor");
  return e;
}

base::Result<SearchPage> Store::SearchMessages(const base::Context& ctx, std::string_view query,
                                               std::string_view chatID, std::int64_t limit, std::string_view cursor) {
  std::int64_t bound = kNoBound;
  if (!cursor.empty() && !parseCursor(cursor, bound)) return base::Fail(ErrInvalidCursor());
  if (limit <= 0) limit = kDefaultHits;
  // The state and the hits from one snapshot, so that a build finishing
  // between them cannot be missed.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto progress = readProgress(ctx, *tx);
  if (!progress) return base::Fail(progress.error());
  if (!progress->complete) return base::Fail(ErrSearchIndexBuilding());
  SearchPage page;
  Match match = matchExpression(query, chatID);
  if (match.expr.empty()) return page;
  auto rows = match.check.empty() ? tx->Query(ctx, kSearch, match.expr, bound, limit + 1)
                                  : tx->Query(ctx, kSearchChecked, match.expr, bound, limit + 1, match.check);
  if (!rows) return base::Fail(rows.error());
  std::int64_t lastKey = 0;
  std::string marked;
  while (rows->Next()) {
    if (static_cast<std::int64_t>(page.hits.size()) == limit) {
      page.next_cursor = makeCursor(lastKey);
      break;
    }
    SearchHit& h = page.hits.emplace_back();
    model::Message& m = h.message;
    std::int64_t ts = 0;
    if (Error err = rows->Scan(m.ChatID, m.MessageID, m.SenderID, m.FromMe, ts, m.Kind, m.Text, lastKey, marked)) {
      return base::Fail(err);
    }
    m.Network = model::kNetwork;
    m.Timestamp = base::FromUnixMillis(ts);
    if (m.Text.find_first_of(kMarks) == std::string::npos) {
      unmark(marked, h);
    } else if (Error err = tx->QueryRow(ctx, kBracketSnippet, match.expr, lastKey).Scan(h.snippet)) {
      return base::Fail(err);
    }
  }
  if (Error err = rows->Err()) return base::Fail(err);
  if (Error err = rows->Close()) return base::Fail(err);
  if (Error err = tx->Commit()) return base::Fail(err);
  return page;
}

base::Result<SearchIndexProgress> Store::BuildSearchIndex(const base::Context& ctx, std::int64_t batch) {
  if (batch <= 0) batch = 1;
  // Immediate: the range is read and moved by the transaction that indexes
  // it, so two builders never index the same rows twice.
  auto tx = db_->Begin(ctx, base::sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  auto p = readProgress(ctx, *tx);
  if (!p || p->complete) return p;
  // The first step drops the index an older version kept (store.cc): a
  // step of its own, since it rewrites every page the old index held.
  bool retired = false;
  if (Error err = tx->QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE name = 'search_retired')")
                      .Scan(retired)) {
    return base::Fail(err);
  }
  if (retired) {
    if (auto r = tx->Exec(ctx, "DROP TABLE search_retired"); !r) return base::Fail(r.error());
    if (Error err = tx->Commit()) return base::Fail(err);
    return p;
  }
  std::int64_t to = p->total - p->done > batch ? p->done + batch : p->total;
  if (auto r = tx->Exec(ctx, kKeys, p->done, to, kBuildHalf); !r) return base::Fail(r.error());
  if (auto r = tx->Exec(ctx, kEntries, p->done, to); !r) return base::Fail(r.error());
  auto r = to == p->total ? tx->Exec(ctx, "DELETE FROM search_backfill")
                          : tx->Exec(ctx, "UPDATE search_backfill SET done = ?", to);
  if (!r) return base::Fail(r.error());
  if (Error err = tx->Commit()) return base::Fail(err);
  if (to == p->total) return SearchIndexProgress{.complete = true, .done = to, .total = p->total};
  p->done = to;
  return p;
}

base::Result<SearchIndexProgress> Store::SearchIndexState(const base::Context& ctx) { return readProgress(ctx, *db_); }

}  // namespace ferrylink::store
