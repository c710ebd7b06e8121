// Pieces shared by the store's source files; not part of its interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sqlite.h"

namespace ferrylink::store {

// Runs one statement under a context and reports the rows it changed: the
// database handle (a statement committed by itself) or an open transaction.
// The write helpers take one, so they run either way.
using execer = base::sqlite::Executor;

// Copies the columns of one result row into destinations: a single-row
// result or a cursor positioned on a row. The chat reader takes one, so one
// reader serves both chat queries.
using scanner = base::sqlite::Scanner;

// The key under which a connection keeps the number of stored messages
// (base::sqlite::Tx::Recall and Note): Counts notes it, ApplyHistory
// carries it forward.
inline constexpr std::string_view kMessageCount = "store.messages";

// The error of a statement run for its effect alone.
inline base::Error ExecError(const base::Result<base::sqlite::ExecResult>& r) { return r ? base::Error() : r.error(); }

// For updates that must hit an existing row: the statement's error
// unchanged, ErrNotFound() when it changed no row, else success.
base::Error requireRow(const base::Result<base::sqlite::ExecResult>& result);

// Makes the search tokenizer "ferrylink" and the auxiliary function
// ferrylink_prefix (tokenizer.cc) known to every SQLite connection the
// process opens from now on. Idempotent.
void RegisterSearchTokenizer();

// The upkeep of a history chunk's inserts, done once for the whole chunk
// rather than by the insert triggers row by row, which costs several times
// more (every row is a statement of its own for FTS5, and SQLite runs each
// trigger of a row, allocating its frame, before the trigger's condition
// can say no). In the chunk's transaction, before its inserts,
// ChunkUpkeepFrom returns the largest rowid stored, or nothing when a
// build of the search index is under way: the triggers then do the work,
// since the chunk's rows may reuse rowids of the build's range. With an
// answer, the chunk inserts its messages with the triggers off
// (base::sqlite::Tx::SetTriggers), then, with them on again, runs
// RecordChunkLastTurns(from) and IndexChunk(from), which leave the last
// turns and the search index exactly as the triggers would have left them
// after the messages past `from` one by one in storage order. These two
// stand for every insert trigger of messages (store.cc); a new one needs
// its bulk form here. Errors: SQLite's or the context's; the transaction
// must then be rolled back.
base::Result<std::optional<std::int64_t>> ChunkUpkeepFrom(const base::Context& ctx, execer& tx);
base::Error IndexChunk(const base::Context& ctx, execer& tx, std::int64_t from);
base::Error RecordChunkLastTurns(const base::Context& ctx, execer& tx, std::int64_t from);

// `word` cut after the first `chars` characters of its last token, or
// `word` itself when that token is no longer (a character of a spaceless
// script is always a token of one). The tokens of the result are those of
// `word` with the last one shortened, or, where a character beyond ASCII
// separates words, fewer; so whatever `word` matches as a prefix phrase,
// the result matches too.
std::string_view ShortenLastToken(std::string_view word, std::size_t chars);

}  // namespace ferrylink::store
