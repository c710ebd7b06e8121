// Chat queries: the chat list, one chat, and the pending replies.
#include <algorithm>

#include "internal/store/internal.h"
#include "internal/store/statements.h"
#include "internal/store/store.h"

namespace ferrylink::store {

namespace {

using base::Error;

constexpr std::int64_t kPendingLimit = 3;

// Without an own turn, incoming messages count from the epoch on (timestamp > -1).
constexpr std::int64_t kNoOwnTurn = -1;

// The time of the user's newest own turn from those of the newest own text
// or media and the newest own reaction, either of which may be missing.
std::optional<std::int64_t> newestOwnTurn(std::optional<std::int64_t> talk, std::optional<std::int64_t> reaction) {
  if (!talk || !reaction) return talk ? talk : reaction;
  return std::max(*talk, *reaction);
}

// The pending messages from a pending query's rows (newest first), oldest
// first and shortened.
base::Result<std::vector<model::PendingMessage>> readPending(base::Result<base::sqlite::Rows> rows) {
  if (!rows) return base::Fail(Error::Wrap("pending messages", rows.error()));
  std::vector<model::PendingMessage> out;
  model::PendingMessage p;
  while (rows->Next()) {
    if (Error err = rows->Scan(p.Kind, p.Text)) return base::Fail(err);
    out.push_back(model::PendingMessage{std::move(p.Kind), model::Shorten(p.Text)});
  }
  if (Error err = rows->Err()) return base::Fail(err);
  std::reverse(out.begin(), out.end());
  return out;
}

// The pending messages of `chatID`, oldest first: the newest three incoming
// text or media messages strictly newer than `ownTurn`, the time of the
// user's newest own turn if there is one.
base::Result<std::vector<model::PendingMessage>> pendingAfter(const base::Context& ctx, base::sqlite::Executor& db,
                                                              std::string_view chatID,
                                                              std::optional<std::int64_t> ownTurn) {
  return readPending(db.Query(ctx, sql::kPendingAfter, chatID, ownTurn.value_or(kNoOwnTurn), kPendingLimit));
}

// The pending messages of `chatID`, oldest first, for a chat read alone.
base::Result<std::vector<model::PendingMessage>> pendingOf(const base::Context& ctx, base::sqlite::Executor& db,
                                                           std::string_view chatID) {
  return readPending(db.Query(ctx, sql::kPending, chatID, kPendingLimit));
}

// Only a chat whose last message is someone else's waits for a reply; the
// others have no pending messages and are not read for them.
bool awaitsReply(const model::Chat& c) { return c.LastMessageAt && !c.LastMessageFromMe; }

// Muted up to, but not at, the second muting ends; -1 mutes for good.
bool mutedAt(std::int64_t mutedUntil, std::int64_t nowSeconds) { return mutedUntil == -1 || mutedUntil > nowSeconds; }

}  // namespace

base::Result<std::vector<std::pair<std::string, std::int64_t>>> Store::MuteEnds(const base::Context& ctx) {
  auto rows = db_->Query(ctx, "SELECT chat_id, muted_until FROM chats WHERE muted_until > 0");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (rows->Next()) {
    auto& [chat, until] = out.emplace_back();
    if (Error err = rows->Scan(chat, until)) return base::Fail(err);
  }
  if (Error err = rows->Err()) return base::Fail(err);
  return out;
}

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
  c.Muted = mutedAt(muted_until, base::UnixSeconds(now_()));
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
    // The identifiers and then each chat, in one read transaction, so that
    // every chat read is the one the walk chose. It ends before the
    // pending step: an in-memory store has one connection.
    auto tx = db_->Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    std::vector<std::string> ids;
    auto collect = [&](std::string_view statement) -> Error {
      auto rows = tx->Query(ctx, statement, includeArchived, limit - static_cast<std::int64_t>(ids.size()));
      if (!rows) return rows.error();
      std::string id;
      while (rows->Next()) {
        if (Error err = rows->Scan(id)) return err;
        ids.push_back(id);
      }
      return rows->Err();
    };
    if (Error err = collect(sql::kNewestChats)) return base::Fail(err);
    if (static_cast<std::int64_t>(ids.size()) < limit) {
      if (Error err = collect(sql::kChatsWithoutTurn)) return base::Fail(err);
    }
    for (const std::string& id : ids) {
      auto row = tx->QueryRow(ctx, sql::kGetChat, id);
      auto c = scanChat(row);
      if (!c) return base::Fail(c.error());
      chats.push_back(std::move(*c));
    }
    if (Error err = tx->Rollback()) return base::Fail(err);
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
  const std::int64_t now = base::UnixSeconds(now_());
  auto rows = tx->Query(ctx, sql::kChatsWithTurns, includeArchived);
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    model::Chat c;
    std::int64_t muted_until = 0;
    std::optional<std::int64_t> last_at, own_talk, own_reaction;
    if (Error err = rows->Scan(c.ChatID, c.Name, c.IsGroup, c.Archived, muted_until, c.UnreadCount, last_at, own_talk,
                               own_reaction)) {
      return base::Fail(err);
    }
    c.Network = model::kNetwork;
    c.Muted = mutedAt(muted_until, now);
    c.UserHasSent = own_talk.has_value();
    c.PendingMessages.emplace();
    if (last_at) {
      c.LastMessageAt = base::FromUnixMillis(*last_at);
      // Own turns are turns, so the newest own one is never newer than the
      // last; at the same time the last may still be someone else's.
      const std::optional<std::int64_t> own = newestOwnTurn(own_talk, own_reaction);
      if (own && *own >= *last_at) {
        bool last_is_own = false;
        if (Error err = tx->QueryRow(ctx, sql::kLastTurnIsOwn, c.ChatID).Scan(last_is_own)) return base::Fail(err);
        c.LastMessageFromMe = last_is_own;
      }
      if (awaitsReply(c)) {
        auto pending = pendingAfter(ctx, *tx, c.ChatID, own);
        if (!pending) return base::Fail(pending.error());
        c.PendingMessages = std::move(*pending);
      }
    }
    chats.push_back(std::move(c));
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
