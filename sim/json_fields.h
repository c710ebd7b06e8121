// Typed reading of one JSON object (nlohmann) without exceptions, shared by
// the scenario file and the control interface: each member is checked for
// its type, the first failure is kept with where it happened, and members
// nobody asked for are reported, so a typo never passes silently.
//
// Error texts: `<where>"<name>": want a string` and `<where>unknown member "x"`,
// where `where` is a prefix such as `chats[2].messages[0]: ` ("" at the top).
//
// Not thread-safe; one reader per object.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace ferrylink::sim {

class JsonFields {
 public:
  // `obj` must outlive the reader. A value that is not an object fails at once.
  JsonFields(const nlohmann::ordered_json& obj, std::string where);

  // Each reads member `name` into `out` when it is present and not null;
  // otherwise `out` keeps its value.
  JsonFields& Str(std::string_view name, std::string& out);
  JsonFields& Bool(std::string_view name, bool& out);
  JsonFields& Int(std::string_view name, std::int64_t& out);
  JsonFields& Int(std::string_view name, int& out);
  JsonFields& Uint(std::string_view name, std::uint64_t& out);
  JsonFields& Strings(std::string_view name, std::vector<std::string>& out);
  // A number is Unix milliseconds; a string is an RFC 3339 date-time.
  JsonFields& Time(std::string_view name, base::Instant& out);
  // A Go-style duration text ("1h30m0s", "20s").
  JsonFields& Duration(std::string_view name, base::Duration& out);

  // The member (marked as known), or nullptr when absent or null.
  const nlohmann::ordered_json* Get(std::string_view name);
  bool Has(std::string_view name) const;

  // Marks names as known without reading them.
  JsonFields& Allow(std::initializer_list<std::string_view> names);

  // The first failure, or an unknown member.
  base::Error Finish() const;
  // The first failure so far, ignoring unknown members.
  const base::Error& err() const { return err_; }
  // Records a failure about member `name` ("<where>\"name\": why").
  void Fail(std::string_view name, std::string_view why);

 private:
  const nlohmann::ordered_json& obj_;
  std::string where_;
  std::set<std::string, std::less<>> known_;
  base::Error err_;
};

// Parses a JSON text without exceptions; `what` names it in the error
// ("request: invalid JSON").
base::Result<nlohmann::ordered_json> ParseJson(std::string_view text, std::string_view what);

// Serialises compactly; invalid UTF-8 is replaced, never thrown.
std::string DumpJson(const nlohmann::ordered_json& v, int indent = -1);

}  // namespace ferrylink::sim
