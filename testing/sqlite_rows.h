// Reading a database's rows as text, for tests that check what a program
// stored: each row's columns joined by "|", NULL as "NULL". Header-only, for
// GoogleTest programs that link SQLite.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace ferrylink::testing {

// The rows of `sql` on the open database `db`. A statement that fails to
// prepare or to run to its end is a test failure (with the rows read so
// far).
inline std::vector<std::string> Rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) row += '|';
      const unsigned char* v = sqlite3_column_text(st, i);
      row += v != nullptr ? reinterpret_cast<const char*>(v) : "NULL";
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rows;
}

// The rows of `sql` on the database file at `path`, opened read-only; a file
// that does not open is a test failure.
inline std::vector<std::string> QueryFile(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return {};
  }
  std::vector<std::string> rows = Rows(db, sql);
  sqlite3_close(db);
  return rows;
}

}  // namespace ferrylink::testing
