// The program's one structured logger: key=value text records, one line per
// record, each handed in a single write to a writer that masks every run of
// six or more ASCII digits (with an optional leading "+") as "<redacted>",
// so phone numbers never reach standard error.
//
// Record layout:
//   time=2024-05-01T11:30:00.250+02:00 level=INFO msg=serving protocol_version=1 read_only=true
// Bound attributes (Logger::With) come before the call's attributes. A key,
// message or value that is empty or holds a blank, "=", a quotation mark,
// a non-printable character or invalid UTF-8 is written double-quoted with
// backslash escapes.
//
// Thread safety: a Logger is a cheap handle; copies may log from any thread
// at once. Records never interleave within a line.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace ferrylink::logging {

// Levels are plain integers; these are the four named ones.
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the lower name with a signed offset
// ("INFO+2", "DEBUG-2").
std::string LevelName(int level);

// The level for a --log-level word: a name (any letter case) optionally
// followed by a signed decimal offset ("warn", "info-4", "error+1"); every
// other word gives info. Never fails.
int ParseLevel(std::string_view word);

// Replaces every match of \+?\d{6,} (ASCII digits only) with "<redacted>".
std::string Redact(std::string_view text);

// A writer that masks each buffer with Redact and writes the result in one
// call. Thread-safe: a lock is held for the whole of each write.
class RedactWriter final : public base::Writer {
 public:
  // `out` must outlive the writer.
  explicit RedactWriter(base::Writer& out) : out_(&out) {}
  // Returns data.size() (not the masked length), or the write's error.
  base::Result<std::size_t> Write(std::string_view data) override;

 private:
  // Held for the whole of each write, so masked buffers never interleave.
  base::Mutex mu_;
  base::Writer* const out_ FL_PT_GUARDED_BY(mu_);
};

// One typed attribute.
class Attr {
 public:
  using Value = std::variant<std::string, std::int64_t, bool, base::Error, base::Duration>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(std::string(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string(v)) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T v) : key_(key), value_(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view key, const base::Error& v) : key_(key), value_(v) {}
  Attr(std::string_view key, base::Duration v) : key_(key), value_(v) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

class Logger {
 public:
  // A logger that drops every record.
  Logger() = default;

  bool Enabled(int level) const;

  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kError, msg, attrs); }

  // A logger that writes `attrs` in every record, before the call's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  struct Handler;  // internal

 private:
  friend Logger NewTo(base::Writer& out, int level, std::function<base::Instant()> clock, base::TimeZone zone);
  Logger(std::shared_ptr<Handler> h, std::string bound) : handler_(std::move(h)), bound_(std::move(bound)) {}
  std::shared_ptr<Handler> handler_;
  std::string bound_;  // the bound attributes, already formatted (" k=v ...")
};

// The logger of a run: text records through a new RedactWriter around `out`,
// records below `level` dropped, times from `clock` shown in `zone`.
// `out` must outlive every copy of the logger.
Logger NewTo(base::Writer& out, int level, std::function<base::Instant()> clock = nullptr,
             base::TimeZone zone = base::TimeZone::Local());

}  // namespace ferrylink::logging
