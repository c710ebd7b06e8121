// The tables of store.db as the version before the search index (user
// version 3) made them, for tests of the upgrade that adds the index.
#pragma once

#include <string_view>

namespace ferrylink::testing {

inline constexpr std::string_view kStoreVersion3Tables =
    "CREATE TABLE chats ( chat_id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', is_group INTEGER NOT NULL "
    "DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, muted_until INTEGER NOT NULL DEFAULT 0, unread_count INTEGER "
    "NOT NULL DEFAULT 0 );"
    "CREATE TABLE messages ( chat_id TEXT NOT NULL REFERENCES chats(chat_id) ON DELETE CASCADE, message_id TEXT "
    "NOT NULL, sender_id TEXT NOT NULL, from_me INTEGER NOT NULL, timestamp INTEGER NOT NULL, kind TEXT NOT NULL, "
    "text TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, message_id) );"
    "PRAGMA user_version = 3;";

}  // namespace ferrylink::testing
