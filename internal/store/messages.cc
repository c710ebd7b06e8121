// Message queries: pages of history, single messages, activity times and
// row counts.
#include <limits>

#include "internal/store/internal.h"
#include "internal/store/statements.h"
#include "internal/store/store.h"

namespace ferrylink::store {

namespace {

using base::Error;

constexpr std::int64_t kDefaultPage = 50;

// Reads the rows of kPage or kPageBeforeRow.
base::Result<std::vector<model::Message>> ReadPage(base::Result<base::sqlite::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<model::Message> out;
  while (rows->Next()) {
    model::Message& m = out.emplace_back();
    std::int64_t ts = 0, rowid = 0;
    if (Error err = rows->Scan(m.ChatID, m.MessageID, m.SenderID, m.FromMe, ts, m.Kind, m.Text, rowid)) {
      return base::Fail(err);
    }
    m.Network = model::kNetwork;
    m.Timestamp = base::FromUnixMillis(ts);
  }
  if (Error err = rows->Err()) return base::Fail(err);
  return out;
}

}  // namespace

base::Result<std::vector<model::Message>> Store::GetMessages(const base::Context& ctx, std::string_view chatID,
                                                             std::int64_t limit, std::optional<base::Instant> before) {
  std::int64_t bound = before ? base::UnixMillis(*before) : std::numeric_limits<std::int64_t>::max();
  return ReadPage(db_->Query(ctx, sql::kPage, chatID, bound, limit > 0 ? limit : kDefaultPage));
}

base::Result<std::vector<model::Message>> Store::GetMessagesBeforeID(const base::Context& ctx, std::string_view chatID,
                                                                     std::int64_t limit, std::string_view beforeID) {
  std::int64_t ts = 0, rowid = 0;
  if (Error err = db_->QueryRow(ctx, sql::kMessagePosition, chatID, beforeID).Scan(ts, rowid)) {
    return base::Fail(base::Is(err, base::sqlite::ErrNoRows()) ? ErrNotFound() : err);
  }
  return ReadPage(db_->Query(ctx, sql::kPageBeforeRow, chatID, ts, rowid, limit > 0 ? limit : kDefaultPage));
}

base::Result<model::Message> Store::LastMessage(const base::Context& ctx, std::string_view chatID) {
  auto page = GetMessages(ctx, chatID, 1, std::nullopt);
  if (!page) return base::Fail(page.error());
  if (page->empty()) return base::Fail(ErrNotFound());
  return std::move(page->front());
}

base::Result<model::Message> Store::GetMessage(const base::Context& ctx, std::string_view chatID,
                                               std::string_view messageID) {
  model::Message m;
  std::int64_t ts = 0;
  Error err = db_->QueryRow(ctx, sql::kMessage, chatID, messageID)
                  .Scan(m.ChatID, m.MessageID, m.SenderID, m.FromMe, ts, m.Kind, m.Text);
  if (err) return base::Fail(base::Is(err, base::sqlite::ErrNoRows()) ? ErrNotFound() : err);
  m.Network = model::kNetwork;
  m.Timestamp = base::FromUnixMillis(ts);
  return m;
}

base::Result<std::map<std::string, std::vector<base::Instant>>> Store::MessageTimes(
    const base::Context& ctx, std::span<const std::string> chatIDs, base::Instant since) {
  std::map<std::string, std::vector<base::Instant>> out;
  if (chatIDs.empty()) return out;
  std::vector<base::sqlite::Arg> args(chatIDs.begin(), chatIDs.end());
  args.emplace_back(base::UnixMillis(since));
  auto rows = db_->QueryArgs(ctx, sql::TimesStatement(chatIDs.size()), args);
  if (!rows) return base::Fail(rows.error());
  std::string chat, current;
  std::int64_t ts = 0;
  std::vector<base::Instant>* times = nullptr;
  while (rows->Next()) {
    if (Error err = rows->Scan(chat, ts)) return base::Fail(err);
    // Rows come grouped by chat, so the entry changes only between groups.
    if (times == nullptr || chat != current) {
      current = chat;
      times = &out[chat];
    }
    times->push_back(base::FromUnixMillis(ts));
  }
  if (Error err = rows->Err()) return base::Fail(err);
  return out;
}

base::Result<RowCounts> Store::Counts(const base::Context& ctx) {
  // Counting a million messages reads every page of an index, tens of
  // milliseconds, and a history sync asks after every chunk. The number is
  // kept on the connection instead (ApplyHistory adds what it stores) and
  // counted again only when something else may have changed the table. The
  // chats are few and counted each time; both counts come from one snapshot.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  auto known = tx->Recall(kMessageCount);
  if (!known) return base::Fail(known.error());
  RowCounts n;
  if (*known) {
    n.messages = **known;
  } else {
    if (Error err = tx->QueryRow(ctx, sql::kCountMessages).Scan(n.messages)) return base::Fail(err);
    if (Error err = tx->Note(kMessageCount, n.messages)) return base::Fail(err);
  }
  if (Error err = tx->QueryRow(ctx, sql::kCountChats).Scan(n.chats)) return base::Fail(err);
  if (Error err = tx->Commit()) return base::Fail(err);
  return n;
}

}  // namespace ferrylink::store
