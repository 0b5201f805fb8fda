#pragma once

// The session loop as both engines run it, with its log lines.

#include "base/session_loop.h"

namespace quibo::protocol {

// "Connect failed: %v, retrying in %v", "Register failed: %v", "Reconnecting in %v...".
SessionLog SessionLogLines();

// RunSession with attempt as each attempt and the log lines above.
Result<void> RunEngineSession(
    const ScopePtr& scope, const SessionPeriods& periods,
    std::function<void(const ScopePtr& session, AttemptDone done)> attempt,
    std::function<void(const std::string& reason)> waiting = nullptr);

}  // namespace quibo::protocol
