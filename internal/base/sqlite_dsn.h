// Reading a data-source name for the SQLite layer: what SQLite is asked to
// open, the settings every new connection gets before its first statement,
// and whether the name means a private in-memory database. The forms are
// described in sqlite.h. Internal to the SQLite layer (sqlite.cc).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ferrylink::base::sqlite::detail {

struct Settings {
  std::string uri;                            // handed to SQLite unchanged
  std::chrono::milliseconds busy_timeout{0};  // from a busy_timeout setting
  std::vector<std::string> pragmas;           // the other settings, in order
  bool memory = false;                        // a private in-memory database
};

// Fails with "sql: invalid data-source name <name>: <why>" for a bad %
// escape or a busy_timeout that is not a count of milliseconds.
Result<Settings> ParseDSN(std::string_view dsn);

}  // namespace ferrylink::base::sqlite::detail
