// The store's writes: chat rows, live messages with their unread counter,
// history chunks, renames, edits and deletions.
#include <unordered_set>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace ferrylink::store {

namespace {

using base::Error;
using base::sqlite::Arg;

constexpr std::string_view kUpsertChat =
    "INSERT INTO chats (chat_id, name, is_group, archived, muted_until, unread_count) "
    "VALUES (?1, ?2, ?3, COALESCE(?4, 0), COALESCE(?5, 0), COALESCE(?6, 0)) "
    "ON CONFLICT (chat_id) DO UPDATE SET name = CASE WHEN ?2 <> '' THEN ?2 ELSE name END, is_group = ?3, "
    "archived = COALESCE(?4, archived), muted_until = COALESCE(?5, muted_until), "
    "unread_count = COALESCE(?6, unread_count)";

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (chat_id, message_id, sender_id, from_me, timestamp, kind, text) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (chat_id, message_id) DO NOTHING";

constexpr std::string_view kUnreadUp = "UPDATE chats SET unread_count = unread_count + 1 WHERE chat_id = ?";
constexpr std::string_view kUnreadClear = "UPDATE chats SET unread_count = 0 WHERE chat_id = ?";

constexpr std::string_view kDeleteMessagesUpTo = "DELETE FROM messages WHERE chat_id = ? AND timestamp <= ?";

Error upsertChat(const base::Context& ctx, execer& db, const model::ChatUpdate& u) {
  if (u.ChatID.empty()) return ErrNoChatID();
  // An absent optional field binds NULL, so that COALESCE keeps the stored value.
  return ExecError(db.Exec(ctx, kUpsertChat, u.ChatID, u.Name, u.IsGroup, u.Archived, u.MutedUntil, u.UnreadCount));
}

// Stores `m` unless it is stored already; true when it was new.
base::Result<bool> insertMessage(const base::Context& ctx, execer& db, const model::Message& m) {
  auto r = db.Exec(ctx, kInsertMessage, m.ChatID, m.MessageID, m.SenderID, m.FromMe, base::UnixMillis(m.Timestamp),
                   m.Kind, m.Text);
  if (!r) return base::Fail(r.error());
  return r->rows_affected > 0;
}

}  // namespace

const base::Error& ErrNoChatID() {
  static const base::Error e = base::Error::Sentinel("chat update without chat_id");
  return e;
}

Error Store::UpsertChat(const base::Context& ctx, const model::ChatUpdate& update) {
  return upsertChat(ctx, *db_, update);
}

base::Result<bool> Store::AddMessage(const base::Context& ctx, const model::ChatUpdate& update,
                                     const model::Message& message) {
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (Error err = upsertChat(ctx, *tx, update)) return base::Fail(Error::Wrap("upsert chat", err));
  auto inserted = insertMessage(ctx, *tx, message);
  if (!inserted) return base::Fail(Error::Wrap("insert message", inserted.error()));
  // Only the writer that stored the message moves the counter, so a message
  // delivered twice, or by two racing writers, counts once.
  if (*inserted && model::CountsAsTurn(message)) {
    auto r = tx->Exec(ctx, message.FromMe ? kUnreadClear : kUnreadUp, message.ChatID);
    if (!r) return base::Fail(Error::Wrap("update unread", r.error()));
  }
  if (Error err = tx->Commit()) return base::Fail(err);
  return *inserted;
}

base::Result<HistoryResult> Store::ApplyHistory(const base::Context& ctx, const model::HistoryBatch& batch) {
  // Immediate: the message count this connection may keep (Counts) is read
  // before the first write, and the snapshot it belongs to must be the one
  // the writes go to.
  auto tx = db_->Begin(ctx, base::sqlite::TxMode::kImmediate);
  if (!tx) return base::Fail(tx.error());
  auto known = tx->Recall(kMessageCount);
  if (!known) return base::Fail(known.error());
  HistoryResult out;
  std::optional<std::int64_t> bulkFrom;  // the messages' upkeep is done in bulk after them (internal.h)
  if (!batch.Messages.empty()) {
    auto from = ChunkUpkeepFrom(ctx, *tx);
    if (!from) return base::Fail(from.error());
    bulkFrom = *from;
  }
  std::unordered_set<std::string_view> chats;
  for (const model::ChatUpdate& u : batch.Chats) {
    if (Error err = upsertChat(ctx, *tx, u)) return base::Fail(Error::Wrap("upsert chat", err));
    if (chats.insert(u.ChatID).second) out.chat_ids.push_back(u.ChatID);
  }
  if (bulkFrom) {
    if (Error err = tx->SetTriggers(false)) return base::Fail(err);
  }
  for (const model::Message& m : batch.Messages) {
    // A chunk writes only the chats it names; a message of any other chat
    // is left out even when that chat is stored.
    if (!chats.contains(m.ChatID)) continue;
    auto inserted = insertMessage(ctx, *tx, m);
    if (!inserted) return base::Fail(Error::Wrap("insert message", inserted.error()));
    if (*inserted) ++out.inserted;
  }
  if (bulkFrom) {
    if (Error err = tx->SetTriggers(true)) return base::Fail(err);
    if (Error err = RecordChunkLastTurns(ctx, *tx, *bulkFrom)) return base::Fail(Error::Wrap("last turns", err));
    if (Error err = IndexChunk(ctx, *tx, *bulkFrom)) return base::Fail(Error::Wrap("search index", err));
  }
  if (*known) {
    if (Error err = tx->Note(kMessageCount, **known + out.inserted)) return base::Fail(err);
  }
  if (Error err = tx->Commit()) return base::Fail(err);
  return out;
}

Error Store::RenameChat(const base::Context& ctx, std::string_view chatID, std::string_view name) {
  return requireRow(db_->Exec(ctx, "UPDATE chats SET name = ? WHERE chat_id = ?", name, chatID));
}

Error Store::UpdateMessageText(const base::Context& ctx, std::string_view chatID, std::string_view messageID,
                               std::string_view text) {
  return requireRow(
      db_->Exec(ctx, "UPDATE messages SET text = ? WHERE chat_id = ? AND message_id = ?", text, chatID, messageID));
}

Error Store::MarkUnread(const base::Context& ctx, std::string_view chatID) {
  return ExecError(db_->Exec(ctx, "UPDATE chats SET unread_count = MAX(unread_count, 1) WHERE chat_id = ?", chatID));
}

Error Store::DeleteMessage(const base::Context& ctx, std::string_view chatID, std::string_view messageID) {
  return ExecError(db_->Exec(ctx, "DELETE FROM messages WHERE chat_id = ? AND message_id = ?", chatID, messageID));
}

Error Store::ClearChat(const base::Context& ctx, std::string_view chatID, base::Instant upTo) {
  return ExecError(db_->Exec(ctx, kDeleteMessagesUpTo, chatID, base::UnixMillis(upTo)));
}

base::Result<bool> Store::DeleteChat(const base::Context& ctx, std::string_view chatID, base::Instant upTo) {
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto r = tx->Exec(ctx, kDeleteMessagesUpTo, chatID, base::UnixMillis(upTo)); !r) return base::Fail(r.error());
  // The row goes only when no newer message kept it.
  auto r =
      tx->Exec(ctx, "DELETE FROM chats WHERE chat_id = ? AND NOT EXISTS (SELECT 1 FROM messages WHERE chat_id = ?)",
               chatID, chatID);
  if (!r) return base::Fail(r.error());
  if (Error err = tx->Commit()) return base::Fail(err);
  return r->rows_affected > 0;
}

}  // namespace ferrylink::store
