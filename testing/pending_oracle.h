// The pending replies computed the plain way: one statement over all chats
// that takes every chat's newest own turn, ranks all incoming text and media
// messages after it with a window, and keeps three per chat. It defines the
// result the store's index-friendly form must reproduce row for row; the
// tests compare the two and the benchmark times them side by side.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sqlite.h"
#include "internal/model/model.h"

namespace ferrylink::testing {

// ?1: a chat id, or "" for every chat; ?2: the per-chat limit.
inline constexpr std::string_view kPendingOracle =
    "WITH mine AS ( SELECT chat_id, MAX(timestamp) AS t FROM messages WHERE from_me = 1 AND (kind IN ('text', "
    "'media') OR (kind = 'reaction' AND from_me = 1 AND text <> '')) AND (?1 = '' OR chat_id = ?1) GROUP BY "
    "chat_id), ranked AS ( SELECT m.chat_id, m.kind, m.text, m.timestamp, m.rowid AS r, ROW_NUMBER() OVER "
    "(PARTITION BY m.chat_id ORDER BY m.timestamp DESC, m.rowid DESC) AS n FROM messages m LEFT JOIN mine ON "
    "mine.chat_id = m.chat_id WHERE m.from_me = 0 AND m.kind IN ('text', 'media') AND m.timestamp > "
    "COALESCE(mine.t, -1) AND (?1 = '' OR m.chat_id = ?1)) SELECT chat_id, kind, text FROM ranked WHERE n <= ?2 "
    "ORDER BY chat_id, timestamp, r";

using PendingByChat = std::map<std::string, std::vector<model::PendingMessage>>;

// The pending lists for `chats` (as the chat queries return them, without
// their pending lists mattering): every chat gets a list, filled only for
// the chats whose last message is someone else's, from the rows of the
// statement run with `chatID`.
inline base::Result<PendingByChat> OraclePending(const base::Context& ctx, base::sqlite::Executor& db,
                                                 const std::vector<model::Chat>& chats, std::string_view chatID) {
  PendingByChat out;
  std::map<std::string, bool> noted;
  for (const model::Chat& c : chats) {
    out[c.ChatID];
    if (c.LastMessageAt && !c.LastMessageFromMe) noted[c.ChatID] = true;
  }
  if (noted.empty()) return out;
  auto rows = db.Query(ctx, kPendingOracle, chatID, 3);
  if (!rows) return base::Fail(rows.error());
  std::string chat;
  model::PendingMessage p;
  while (rows->Next()) {
    if (base::Error err = rows->Scan(chat, p.Kind, p.Text)) return base::Fail(err);
    if (noted.contains(chat)) out[chat].push_back(model::PendingMessage{p.Kind, model::Shorten(p.Text)});
  }
  if (base::Error err = rows->Err()) return base::Fail(err);
  return out;
}

}  // namespace ferrylink::testing
