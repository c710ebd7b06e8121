// Chat queries: the chat list, one chat, and the pending replies.
#include <algorithm>

#include "internal/store/internal.h"
#include "internal/store/statements.h"
#include "internal/store/store.h"

namespace ferrylink::store {

namespace {

using base::Error;

constexpr std::size_t kPendingLimit = 3;

// Without an own turn, incoming messages count from the epoch on (timestamp > -1).
constexpr std::int64_t kNoOwnTurn = -1;

struct Candidate {
  std::int64_t timestamp;
  std::string kind;
  std::string text;
};

// The pending messages of `chatID`, oldest first: the newest three incoming
// text or media messages strictly newer than the user's newest own turn.
base::Result<std::vector<model::PendingMessage>> pendingOf(const base::Context& ctx, base::sqlite::Executor& db,
                                                           std::string_view chatID) {
  auto rows = db.Query(ctx, sql::kChatNewestFirst, chatID);
  if (!rows) return base::Fail(Error::Wrap("pending messages", rows.error()));
  std::vector<Candidate> newest;  // newest first
  std::int64_t threshold = kNoOwnTurn;
  while (rows->Next()) {
    bool own = false, incoming = false;
    Candidate c;
    if (Error err = rows->Scan(c.timestamp, own, incoming, c.kind, c.text)) return base::Fail(err);
    const std::int64_t ts = c.timestamp;
    if (own) {
      threshold = ts;
      break;
    }
    if (newest.size() >= kPendingLimit) {
      // Rows sharing the third candidate's millisecond may still hide an own
      // turn that disqualifies it; past them nothing can change the result,
      // unless the candidates are so old that the absence of any own turn
      // would disqualify them.
      if (ts < newest.back().timestamp && newest.back().timestamp > kNoOwnTurn) break;
      continue;
    }
    if (incoming) newest.push_back(std::move(c));
  }
  if (Error err = rows->Err()) return base::Fail(err);
  std::vector<model::PendingMessage> out;
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    if (it->timestamp > threshold) out.push_back(model::PendingMessage{std::move(it->kind), model::Shorten(it->text)});
  }
  return out;
}

// Only a chat whose last message is someone else's waits for a reply; the
// others have no pending messages and are not read for them.
bool awaitsReply(const model::Chat& c) { return c.LastMessageAt && !c.LastMessageFromMe; }

}  // namespace

base::Result<model::Chat> Store::scanChat(scanner& row) const {
  model::Chat c;
  std::int64_t muted_until = 0;
  std::optional<std::int64_t> last_at;
  std::optional<bool> last_from_me;
  if (Error err = row.Scan(c.ChatID, c.Name, c.IsGroup, c.Archived, muted_until, c.UnreadCount, last_at, last_from_me,
                           c.UserHasSent)) {
    return base::Fail(err);
  }
  c.Network = model::kNetwork;
  // Muted up to, but not at, the second muting ends; -1 mutes for good.
  c.Muted = muted_until == -1 || muted_until > base::UnixSeconds(now_());
  if (last_at) {
    c.LastMessageAt = base::FromUnixMillis(*last_at);
    c.LastMessageFromMe = last_from_me.value_or(false);
  }
  return c;
}

Error Store::fillPending(const base::Context& ctx, std::span<model::Chat> chats) {
  std::vector<model::Chat*> noted;
  for (model::Chat& c : chats) {
    c.PendingMessages.emplace();
    if (awaitsReply(c)) noted.push_back(&c);
  }
  if (noted.empty()) return Error();
  // Several chats are read in one transaction, so that they all see the same
  // state of the database and share one connection.
  std::optional<base::sqlite::Tx> tx;
  base::sqlite::Executor* db = db_.get();
  if (noted.size() > 1) {
    auto begun = db_->Begin(ctx);
    if (!begun) return Error::Wrap("pending messages", begun.error());
    tx.emplace(std::move(*begun));
    db = &*tx;
  }
  for (model::Chat* c : noted) {
    auto pending = pendingOf(ctx, *db, c->ChatID);
    if (!pending) return pending.error();
    c->PendingMessages = std::move(*pending);
  }
  return tx ? tx->Rollback() : Error();
}

base::Result<std::vector<model::Chat>> Store::ListChats(const base::Context& ctx, bool includeArchived,
                                                        std::int64_t limit) {
  if (limit <= 0) return listAllChats(ctx, includeArchived);
  std::vector<model::Chat> chats;
  {
    auto rows = db_->Query(ctx, sql::kListChats, includeArchived, limit);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      auto c = scanChat(*rows);
      if (!c) return base::Fail(c.error());
      chats.push_back(std::move(*c));
    }
    if (Error err = rows->Err()) return base::Fail(err);
    // The cursor ends here: with an in-memory store the pending step needs
    // the one connection.
  }
  if (Error err = fillPending(ctx, chats)) return base::Fail(err);
  return chats;
}

base::Result<std::vector<model::Chat>> Store::listAllChats(const base::Context& ctx, bool includeArchived) {
  // One read transaction: the rows and the pending messages see one state
  // of the store, on one connection.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  std::vector<model::Chat> chats;
  auto rows = tx->Query(ctx, sql::kListChatsUnordered, includeArchived);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    auto c = scanChat(*rows);
    if (!c) return base::Fail(c.error());
    c->PendingMessages.emplace();
    if (awaitsReply(*c)) {
      auto pending = pendingOf(ctx, *tx, c->ChatID);
      if (!pending) return base::Fail(pending.error());
      c->PendingMessages = std::move(*pending);
    }
    chats.push_back(std::move(*c));
  }
  if (Error err = rows->Err()) return base::Fail(err);
  // kListChats's order: newest last message first, chats without one after
  // them, ties by chat id.
  std::sort(chats.begin(), chats.end(), [](const model::Chat& a, const model::Chat& b) {
    if (a.LastMessageAt.has_value() != b.LastMessageAt.has_value()) return a.LastMessageAt.has_value();
    if (a.LastMessageAt && *a.LastMessageAt != *b.LastMessageAt) return *a.LastMessageAt > *b.LastMessageAt;
    return a.ChatID < b.ChatID;
  });
  if (Error err = tx->Rollback()) return base::Fail(err);
  return chats;
}

base::Result<model::Chat> Store::GetChat(const base::Context& ctx, std::string_view chatID) {
  auto row = db_->QueryRow(ctx, sql::kGetChat, chatID);
  auto c = scanChat(row);
  if (!c) return base::Fail(base::Is(c.error(), base::sqlite::ErrNoRows()) ? ErrNotFound() : c.error());
  if (Error err = fillPending(ctx, {&*c, 1})) return base::Fail(err);
  return c;
}

}  // namespace ferrylink::store
