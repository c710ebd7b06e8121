// The library's logging interface. The program implements it on its own
// logger; the library never writes anywhere else.
//
// Enabled() is asked before a record is formatted, so records below the
// implementation's level cost no formatting. The library never passes
// secrets (the device secret, pairing references and QR codes) to a logger.
//
// Thread safety: implementations must accept calls from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ferrylink::whatsapp {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

class Logger {
 public:
  virtual ~Logger() = default;

  // True when records of `level` are passed on.
  virtual bool Enabled(LogLevel level) const = 0;
  // Writes one formatted record; called only when Enabled(level) held.
  virtual void Log(LogLevel level, std::string_view text) = 0;
  // A logger for a part of the library, named `name` (e.g. "Client").
  virtual std::shared_ptr<Logger> Sub(std::string_view name) = 0;

  // fmt-style formatting, done only when the level is enabled.
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Emit(LogLevel::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Emit(LogLevel::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Emit(LogLevel::kWarn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Emit(LogLevel::kError, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void Emit(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// A logger that drops every record (Enabled is always false).
std::shared_ptr<Logger> NopLogger();

}  // namespace ferrylink::whatsapp
