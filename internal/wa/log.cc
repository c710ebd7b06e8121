#include "internal/wa/log.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

namespace ferrylink::wa {
namespace {

// The logger protobuf's records go to (a default logger discards them);
// leaked with its lock, as protobuf may log while the process exits.
base::Mutex& protobufLogMu() {
  static auto* mu = new base::Mutex;
  return *mu;
}
logging::Logger& protobufLog() {
  static auto* log = new logging::Logger;
  return *log;
}

void protobufRecord(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  logging::Logger log;
  {
    base::MutexLock l(protobufLogMu());
    log = protobufLog();
  }
  log.Debug("protobuf", {{"text", message}});
}

}  // namespace

int LevelOf(whatsapp::LogLevel level) {
  switch (level) {
    case whatsapp::LogLevel::kDebug:
      return logging::kDebug;
    case whatsapp::LogLevel::kInfo:
      return logging::kInfo;
    case whatsapp::LogLevel::kWarn:
      return logging::kWarn;
    case whatsapp::LogLevel::kError:
      return logging::kError;
  }
  return logging::kError;
}

bool slogAdapter::Enabled(whatsapp::LogLevel level) const {
  int n = LevelOf(level);
  // The program logger's own level is asked too: a record it would drop
  // anyway is not worth formatting.
  return n >= min_ && log_.Enabled(n);
}

void slogAdapter::Log(whatsapp::LogLevel level, std::string_view text) {
  // The library promises to ask Enabled first; a caller that did not must
  // still not get past the minimum.
  if (!Enabled(level)) return;
  log_.Log(LevelOf(level), text);
}

std::shared_ptr<whatsapp::Logger> slogAdapter::Sub(std::string_view name) {
  return std::make_shared<slogAdapter>(log_.With({{"sub", name}}), min_);
}

std::shared_ptr<whatsapp::Logger> NewLogger(const logging::Logger& log, std::string_view module, int min) {
  return std::make_shared<slogAdapter>(log.With({{"module", module}}), min);
}

void RouteProtobufLog(const logging::Logger& log) {
  {
    base::MutexLock l(protobufLogMu());
    protobufLog() = log;
  }
  // Setting the handler is not thread-safe in protobuf; once is enough.
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&protobufRecord); });
}

}  // namespace ferrylink::wa
