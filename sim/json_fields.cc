/*
 * Reads one JSON object into typed variables through a chain of calls that ends in Finish. The
 * typed readers look members up through Get, which also notes each name as known, so Finish can
 * report the members no call named. A failure does not stop the chain: the first one is kept,
 * later reads still run, and outputs may have changed by the time Finish reports it. Callers
 * should therefore check the error before using what was read.
 */
#include "sim/json_fields.h"

#include <fmt/format.h>

#include <limits>

#include "internal/base/quote.h"

namespace ferrylink::sim {

JsonFields::JsonFields(const nlohmann::ordered_json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
  if (!obj_.is_object()) err_ = base::Error::New(where_ + "want an object");
}

const nlohmann::ordered_json* JsonFields::Get(std::string_view name) {
  // The name is noted even when the member is absent or null, so an explicit null is not reported
  // as unknown.
  known_.emplace(name);
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(name);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Does not mark the name as known; a member tested only here still needs a read or Allow before
// Finish.
bool JsonFields::Has(std::string_view name) const {
  if (!obj_.is_object()) return false;
  auto it = obj_.find(name);
  return it != obj_.end() && !it->is_null();
}

JsonFields& JsonFields::Allow(std::initializer_list<std::string_view> names) {
  for (auto n : names) known_.emplace(n);
  return *this;
}

void JsonFields::Fail(std::string_view name, std::string_view why) {
  // The kept failure is the first in the order of the calls, not in the order of the JSON text.
  if (err_) return;
  err_ = base::Error::New(fmt::format("{}{}: {}", where_, base::Quote(name), why));
}

JsonFields& JsonFields::Str(std::string_view name, std::string& out) {
  if (const auto* v = Get(name)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Fail(name, "want a string");
    }
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view name, bool& out) {
  if (const auto* v = Get(name)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Fail(name, "want true or false");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view name, std::int64_t& out) {
  if (const auto* v = Get(name)) {
    // The library keeps large positive numbers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion; it is refused, as is a fraction such as 1.5.
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() &&
          v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      out = v->get<std::int64_t>();
    } else {
      Fail(name, "want an integer");
    }
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view name, int& out) {
  // Starting from the current value lets an absent or mistyped member pass the range check below
  // and leave `out` as it was.
  std::int64_t v = out;
  Int(name, v);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    Fail(name, "out of range");
  } else {
    out = static_cast<int>(v);
  }
  return *this;
}

JsonFields& JsonFields::Uint(std::string_view name, std::uint64_t& out) {
  if (const auto* v = Get(name)) {
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else {
      Fail(name, "want a non-negative integer");
    }
  }
  return *this;
}

JsonFields& JsonFields::Strings(std::string_view name, std::vector<std::string>& out) {
  if (const auto* v = Get(name)) {
    if (!v->is_array()) {
      Fail(name, "want an array of strings");
      return *this;
    }
    // Collected apart, so a wrong element halfway leaves `out` untouched.
    std::vector<std::string> got;
    for (const auto& e : *v) {
      if (!e.is_string()) {
        Fail(name, "want an array of strings");
        return *this;
      }
      got.push_back(e.get<std::string>());
    }
    out = std::move(got);
  }
  return *this;
}

JsonFields& JsonFields::Time(std::string_view name, base::Instant& out) {
  if (const auto* v = Get(name)) {
    if (v->is_number_integer()) {
      out = base::FromUnixMillis(v->get<std::int64_t>());
    } else if (v->is_string()) {
      auto t = base::ParseRFC3339(v->get<std::string>());
      if (t) {
        out = *t;
      } else {
        Fail(name, "want an RFC 3339 time or Unix milliseconds");
      }
    } else {
      Fail(name, "want an RFC 3339 time or Unix milliseconds");
    }
  }
  return *this;
}

JsonFields& JsonFields::Duration(std::string_view name, base::Duration& out) {
  if (const auto* v = Get(name)) {
    // A value that is not a string takes the same error path as an unreadable text; the inner
    // error is dropped for the message below.
    auto d = v->is_string() ? base::ParseDuration(v->get<std::string>()) : base::Fail(base::Error::New(""));
    if (d) {
      out = *d;
    } else {
      Fail(name, "want a duration such as \"20s\" or \"1m30s\"");
    }
  }
  return *this;
}

base::Error JsonFields::Finish() const {
  if (err_) return err_;
  // Unknown members are looked for only when no read failed, and the first in document order is
  // named. Call this after the last read, or members still to be read would count as unknown.
  for (const auto& [k, v] : obj_.items()) {
    if (!known_.contains(k)) return base::Error::New(fmt::format("{}unknown member {}", where_, base::Quote(k)));
  }
  return base::Error();
}

base::Result<nlohmann::ordered_json> ParseJson(std::string_view text, std::string_view what) {
  nlohmann::ordered_json v =
      nlohmann::ordered_json::parse(text.data(), text.data() + text.size(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return base::Fail(base::Error::New(fmt::format("{}: invalid JSON", what)));
  return v;
}

std::string DumpJson(const nlohmann::ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ferrylink::sim
