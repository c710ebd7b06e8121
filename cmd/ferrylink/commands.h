// The seven command handlers. Each builds its flag set on the env, parses
// the arguments after the command name, checks its own values, opens the
// environment and does its work; it returns the empty error on success,
// base::ErrHelp() after printing its flag help, errUsage() after printing a
// usage message, or the failure to report. Called on the main thread.
#pragma once

#include <span>
#include <string>

#include "cmd/ferrylink/env.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ferrylink::cmd {

using Handler = base::Error (*)(const base::Context& ctx, env& e, std::span<const std::string> args);

base::Error cmdServe(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdLogin(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdSync(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdChats(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdSearch(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdUnanswered(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdStatus(const base::Context& ctx, env& e, std::span<const std::string> args);
base::Error cmdLogout(const base::Context& ctx, env& e, std::span<const std::string> args);

}  // namespace ferrylink::cmd
