// Copying the columns of a result row into Scan's destinations, with the
// conversions sqlite.h documents for each kind of destination. Internal to
// the SQLite layer (sqlite.cc).
#pragma once

#include <span>

#include "internal/base/error.h"
#include "internal/base/sqlite.h"

struct sqlite3_stmt;

namespace ferrylink::base::sqlite::detail {

// Copies every column of the row `s` is positioned on, in order. Fails with
// an "sql: " error when the number of destinations differs from the number
// of columns or a value does not fit its destination.
Error ScanColumns(sqlite3_stmt* s, std::span<const Dest> dest);

}  // namespace ferrylink::base::sqlite::detail
