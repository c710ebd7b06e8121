/*
 * One shared do-nothing logger serves all callers of NopLogger, and its Sub returns that same
 * instance.
 */
#include "whatsapp/logger.h"

namespace ferrylink::whatsapp {

namespace {

class NopLoggerImpl final : public Logger {
 public:
  bool Enabled(LogLevel) const override { return false; }
  void Log(LogLevel, std::string_view) override {}
  std::shared_ptr<Logger> Sub(std::string_view) override { return NopLogger(); }
};

}  // namespace

std::shared_ptr<Logger> NopLogger() {
  // Initialised once, even when several threads make the first call.
  static const std::shared_ptr<Logger> nop = std::make_shared<NopLoggerImpl>();
  return nop;
}

}  // namespace ferrylink::whatsapp
