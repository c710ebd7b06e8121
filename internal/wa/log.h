// The bridge that carries the WhatsApp library's own log records into the
// program's structured logger.
//
// The library formats a record only after asking Enabled, so a record below
// the adapter's minimum level (or below the program logger's own level)
// costs no formatting. Each record passed on is logged with the attribute
// "module" (the part of the library: kDatabaseModule or kClientModule) and,
// for a logger made by Sub, "sub" (the name given there).
//
// Protobuf writes records of its own (a string field with invalid UTF-8 met
// while parsing, for one) straight to standard error, past the logger and its
// masking; RouteProtobufLog sends them through the program's logger instead.
//
// Thread safety: an adapter is immutable after construction; the library
// calls it from any of its threads at once. RouteProtobufLog may be called
// from any thread, at any time.
#pragma once

#include <memory>
#include <string_view>

#include "internal/logging/logging.h"
#include "whatsapp/logger.h"

namespace ferrylink::wa {

// The "module" labels of the library's two loggers.
inline constexpr std::string_view kDatabaseModule = "Database";
inline constexpr std::string_view kClientModule = "Client";

// The program's level number of a library level: debug -4, info 0, warn 4,
// error 8.
int LevelOf(whatsapp::LogLevel level);

// whatsapp::Logger on a structured logger.
class slogAdapter final : public whatsapp::Logger {
 public:
  // `log` already carries the attributes the records get; records below
  // `min` are dropped.
  slogAdapter(logging::Logger log, int min) : log_(std::move(log)), min_(min) {}

  bool Enabled(whatsapp::LogLevel level) const override;
  // Logs `text` as the record's message, with no attributes of its own.
  void Log(whatsapp::LogLevel level, std::string_view text) override;
  // An adapter whose records also carry "sub" = `name`, with the same minimum.
  std::shared_ptr<whatsapp::Logger> Sub(std::string_view name) override;

 private:
  const logging::Logger log_;
  const int min_;
};

// An adapter on `log` with "module" = `module`, passing on records at `min`
// and above.
std::shared_ptr<whatsapp::Logger> NewLogger(const logging::Logger& log, std::string_view module, int min);

// From now on every record protobuf writes itself goes to `log` at debug
// level as msg=protobuf with its text in "text" (masked as every record is),
// never to standard error. Protobuf keeps one handler for the process: the
// logger of the latest call takes the records.
void RouteProtobufLog(const logging::Logger& log);

}  // namespace ferrylink::wa
