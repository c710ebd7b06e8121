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

// The hits are chosen first (newest first, after the cursor, one more than
// the page so that a following page shows) from the index and the
// messages' timestamps alone; the snippets, which read each text again, are
// made for those rows only. ?1 the match expression, ?2 the chat or '',
// ?3 and ?4 the cursor's timestamp and rowid, ?5 the number of rows.
constexpr std::string_view kSearch =
    "WITH hits AS ( SELECT m.rowid AS r, m.timestamp AS t FROM messages_fts JOIN messages m ON m.rowid = "
    "messages_fts.rowid WHERE messages_fts MATCH ?1 AND (?2 = '' OR m.chat_id = ?2) AND (m.timestamp < ?3 OR "
    "(m.timestamp = ?3 AND m.rowid < ?4)) ORDER BY m.timestamp DESC, m.rowid DESC LIMIT ?5) "
    "SELECT m.chat_id, m.message_id, m.sender_id, m.from_me, m.timestamp, m.kind, m.text, m.rowid, "
    "snippet(messages_fts, 0, '[', ']', '…', 10) FROM hits JOIN messages_fts ON messages_fts.rowid = hits.r "
    "JOIN messages m ON m.rowid = hits.r WHERE messages_fts MATCH ?1 ORDER BY hits.t DESC, hits.r DESC";

constexpr std::string_view kBackfillRange = "SELECT done, upto FROM search_backfill";

// The older messages in (?1, ?2] that belong in the index, the same
// condition as the triggers' (store.cc) without the range.
constexpr std::string_view kBackfill =
    "INSERT INTO messages_fts (rowid, text) SELECT rowid, text FROM messages WHERE rowid > ?1 AND rowid <= ?2 "
    "AND kind IN ('text', 'media') AND text <> ''";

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

// The FTS5 expression for `query`: each word an FTS5 string (quoted, inner
// quotes doubled), so that no character has a meaning of its own, the last
// one a prefix; words side by side must all match. Empty when no word can
// match anything.
std::string matchExpression(std::string_view query) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < query.size();) {
    while (i < query.size() && isSpace(static_cast<unsigned char>(query[i]))) ++i;
    std::size_t start = i;
    while (i < query.size() && !isSpace(static_cast<unsigned char>(query[i]))) ++i;
    if (i > start && mayHoldToken(query.substr(start, i - start))) words.push_back(query.substr(start, i - start));
  }
  std::string expr;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) expr += ' ';
    expr += '"';
    for (char c : words[w]) {
      if (c == '"') expr += '"';
      expr += c;
    }
    expr += '"';
    if (w + 1 == words.size()) expr += '*';
  }
  return expr;
}

std::string makeCursor(std::int64_t timestamp, std::int64_t rowid) {
  return std::to_string(timestamp) + "." + std::to_string(rowid);
}

bool parseInt(std::string_view s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool parseCursor(std::string_view cursor, std::int64_t& timestamp, std::int64_t& rowid) {
  std::size_t dot = cursor.find('.');
  if (dot == std::string_view::npos) return false;
  return parseInt(cursor.substr(0, dot), timestamp) && parseInt(cursor.substr(dot + 1), rowid) && rowid > 0;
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
  std::int64_t timestamp = kNoBound, rowid = kNoBound;
  if (!cursor.empty() && !parseCursor(cursor, timestamp, rowid)) return base::Fail(ErrInvalidCursor());
  if (limit <= 0) limit = kDefaultHits;
  // The state and the hits from one snapshot, so that a build finishing
  // between them cannot be missed.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto progress = readProgress(ctx, *tx);
  if (!progress) return base::Fail(progress.error());
  if (!progress->complete) return base::Fail(ErrSearchIndexBuilding());
  SearchPage page;
  std::string expr = matchExpression(query);
  if (expr.empty()) return page;
  auto rows = tx->Query(ctx, kSearch, expr, chatID, timestamp, rowid, limit + 1);
  if (!rows) return base::Fail(rows.error());
  std::int64_t lastTimestamp = 0, lastRowid = 0;
  while (rows->Next()) {
    if (static_cast<std::int64_t>(page.hits.size()) == limit) {
      page.next_cursor = makeCursor(lastTimestamp, lastRowid);
      break;
    }
    SearchHit& h = page.hits.emplace_back();
    model::Message& m = h.message;
    std::int64_t ts = 0, r = 0;
    if (Error err = rows->Scan(m.ChatID, m.MessageID, m.SenderID, m.FromMe, ts, m.Kind, m.Text, r, h.snippet)) {
      return base::Fail(err);
    }
    m.Network = model::kNetwork;
    m.Timestamp = base::FromUnixMillis(ts);
    lastTimestamp = ts;
    lastRowid = r;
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
  std::int64_t to = p->total - p->done > batch ? p->done + batch : p->total;
  if (auto r = tx->Exec(ctx, kBackfill, p->done, to); !r) return base::Fail(r.error());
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
