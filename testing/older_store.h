// The tables of store.db as the version before the search index (user
// version 3) made them, for tests of the upgrade that adds the index, and
// the index as version 4 kept it, for tests of the upgrade that replaces it.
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

// What version 4 added for search to those tables: the index keyed by the
// messages' rowids, its triggers, and the range of older messages still to
// be indexed. Needs the search tokenizer, which opening any store makes
// known to the process's later connections. Ends with the version stamp.
inline constexpr std::string_view kStoreVersion4Search =
    "CREATE TABLE search_backfill ( id INTEGER PRIMARY KEY CHECK (id = 1), done INTEGER NOT NULL, upto INTEGER NOT "
    "NULL );"
    "CREATE VIRTUAL TABLE messages_fts USING fts5( text, content = 'messages', content_rowid = 'rowid', tokenize = "
    "'ferrylink' );"
    "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN INSERT INTO messages_fts (rowid, text) SELECT "
    "new.rowid, new.text WHERE (new.kind IN ('text', 'media') AND new.text <> '' AND NOT EXISTS (SELECT 1 FROM "
    "search_backfill WHERE new.rowid > done AND new.rowid <= upto)); END;"
    "CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN INSERT INTO messages_fts (messages_fts, rowid, "
    "text) SELECT 'delete', old.rowid, old.text WHERE (old.kind IN ('text', 'media') AND old.text <> '' AND NOT "
    "EXISTS (SELECT 1 FROM search_backfill WHERE old.rowid > done AND old.rowid <= upto)); END;"
    "CREATE TRIGGER messages_fts_update AFTER UPDATE OF kind, text ON messages BEGIN INSERT INTO messages_fts "
    "(messages_fts, rowid, text) SELECT 'delete', old.rowid, old.text WHERE (old.kind IN ('text', 'media') AND "
    "old.text <> '' AND NOT EXISTS (SELECT 1 FROM search_backfill WHERE old.rowid > done AND old.rowid <= upto)); "
    "INSERT INTO messages_fts (rowid, text) SELECT new.rowid, new.text WHERE (new.kind IN ('text', 'media') AND "
    "new.text <> '' AND NOT EXISTS (SELECT 1 FROM search_backfill WHERE new.rowid > done AND new.rowid <= upto)); "
    "END;"
    "PRAGMA user_version = 4;";

}  // namespace ferrylink::testing
