/*
 * Moves one result row into typed destinations. ScanColumns checks the column count, then visits
 * each destination with a ColumnReader built for that column, whose overload for the pointer type
 * decides which SQLite storage types it accepts. The first refusal ends the scan with an error
 * naming the column index, the stored type and the wanted type.
 */
#include "internal/base/sqlite_scan.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <variant>

namespace ferrylink::base::sqlite::detail {

namespace {

const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Copies column `i` of the current row of `s` into one destination.
class ColumnReader {
 public:
  // The type is read before any conversion, because sqlite3_column_type is undefined once
  // sqlite3_column_text has converted the value.
  ColumnReader(sqlite3_stmt* s, int i) : s_(s), i_(i), type_(sqlite3_column_type(s, i)) {}

  Error operator()(std::int64_t* d) const { return Int(d, "int64"); }
  Error operator()(bool* d) const {
    std::int64_t v = 0;
    Error err = Int(&v, "bool");
    *d = v != 0;
    return err;
  }
  Error operator()(int* d) const {
    std::int64_t v = 0;
    if (Error err = Int(&v, "int")) return err;
    // Reading through 64 bits first lets an oversized value fail instead of wrapping: 2147483648
    // is refused and the destination keeps its old value.
    if (v < INT32_MIN || v > INT32_MAX) return Unsupported("int (out of range)");
    *d = static_cast<int>(v);
    return Error();
  }
  Error operator()(double* d) const {
    // An INTEGER 3 is accepted and becomes 3.0, but TEXT "3" is refused.
    if (type_ != SQLITE_INTEGER && type_ != SQLITE_FLOAT) return Unsupported("double");
    *d = sqlite3_column_double(s_, i_);
    return Error();
  }
  Error operator()(std::string* d) const {
    if (type_ == SQLITE_NULL) return Unsupported("string");
    *d = Bytes();
    return Error();
  }
  Error operator()(std::vector<std::uint8_t>* d) const {
    if (type_ == SQLITE_NULL) return Unsupported("bytes");
    std::string_view b = Bytes();
    d->assign(b.begin(), b.end());
    return Error();
  }
  template <class T>
  Error operator()(std::optional<T>* d) const {
    if (type_ == SQLITE_NULL) {
      d->reset();
      return Error();
    }
    // NULL is handled above, so the overload for T sees only real values; on its error the
    // optional stays as it was.
    T v{};
    Error err = (*this)(&v);
    if (!err) *d = std::move(v);
    return err;
  }

 private:
  Error Int(std::int64_t* d, std::string_view to) const {
    if (type_ != SQLITE_INTEGER) return Unsupported(to);
    *d = sqlite3_column_int64(s_, i_);
    return Error();
  }
  // TEXT and BLOB as they are, numbers as their text.
  std::string_view Bytes() const {
    // The text call must come before sqlite3_column_bytes, which then gives the length of the
    // converted text. The view points into SQLite's memory, so callers copy it at once.
    const unsigned char* t = sqlite3_column_text(s_, i_);
    if (t == nullptr) return {};
    return {reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s_, i_))};
  }
  Error Unsupported(std::string_view to) const {
    return Error::New(
        fmt::format("sql: Scan error on column index {}: converting {} to {} is unsupported", i_, TypeName(type_), to));
  }

  sqlite3_stmt* s_;
  int i_;
  int type_;
};

}  // namespace

Error ScanColumns(sqlite3_stmt* s, std::span<const Dest> dest) {
  int n = sqlite3_column_count(s);
  if (n != static_cast<int>(dest.size())) {
    return Error::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", n, dest.size()));
  }
  // A failure at column i leaves the destinations before it already overwritten.
  for (int i = 0; i < n; ++i) {
    if (Error err = std::visit(ColumnReader(s, i), dest[static_cast<std::size_t>(i)])) return err;
  }
  return Error();
}

}  // namespace ferrylink::base::sqlite::detail
