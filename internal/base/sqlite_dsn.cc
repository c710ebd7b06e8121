/*
 * Splits a data-source name into the settings for a connection. A name without the "file:" prefix
 * is taken whole; otherwise path and query are cut apart first and unescaped afterwards, so an
 * escaped separator such as %26 stays inside its value. Parameters named _pragma set the busy
 * timeout or join an ordered list, and one malformed escape or timeout fails the whole parse.
 */
#include "internal/base/sqlite_dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/quote.h"

namespace ferrylink::base::sqlite::detail {

namespace {

// The milliseconds of a "busy_timeout(N)" or "busy_timeout=N" setting.
std::optional<std::chrono::milliseconds> BusyTimeout(std::string_view pragma) {
  std::string_view v = pragma.substr(std::string_view("busy_timeout").size());
  if (v.starts_with("(") && v.ends_with(")")) {
    v = v.substr(1, v.size() - 2);
  } else if (v.starts_with("=")) {
    v.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // from_chars stops at the first character that is not part of the number, so the end check is
  // what rejects "5000ms": it parses 5000 but leaves p at the 'm'.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Undoes %XX escapes (and '+' for a blank in form-encoded query values).
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      auto byte = Unhex(s.substr(i + 1, 2));
      // A '%' at the very end gives an empty substr, not an out-of-range one, and the size check
      // accepts nothing but exactly one decoded byte.
      if (!byte || byte->size() != 1) return std::nullopt;
      out += *byte;
      i += 2;
    } else if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Result<Settings> ParseDSN(std::string_view dsn) {
  Settings out;
  out.uri = std::string(dsn);
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("sql: invalid data-source name {}: {}", Quote(dsn), why)));
  };
  out.memory = dsn.empty() || dsn == ":memory:";
  if (!dsn.starts_with("file:")) return out;
  std::string_view rest = dsn.substr(5);
  // The fragment goes first, so a '?' after '#' does not start a query.
  rest = rest.substr(0, rest.find('#'));
  std::size_t q = rest.find('?');
  auto path = Unescape(rest.substr(0, q), false);
  if (!path) return bad("bad escape in path");
  out.memory = *path == ":memory:";
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q + 1);
  while (!query.empty()) {
    std::string_view param = query.substr(0, query.find('&'));
    // The extra 1 skips the '&', and min covers the last parameter, which has none: "a=1&b=2"
    // drops 4 characters, then the remaining 3.
    query.remove_prefix(std::min(query.size(), param.size() + 1));
    std::size_t eq = param.find('=');
    auto name = Unescape(param.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : param.substr(eq + 1), true);
    if (!name || !value) return bad("bad escape in query");
    if (*name == "_pragma") {
      std::string_view v = *value;
      if (v.starts_with("busy_timeout")) {
        auto ms = BusyTimeout(v);
        if (!ms) return bad(fmt::format("invalid pragma {}", Quote(v)));
        // A later busy_timeout replaces an earlier one.
        out.busy_timeout = *ms;
      } else {
        out.pragmas.push_back(*value);
      }
    }
    if (*name == "mode" && *value == "memory") out.memory = true;
  }
  return out;
}

}  // namespace ferrylink::base::sqlite::detail
