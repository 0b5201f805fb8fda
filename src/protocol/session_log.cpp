/*
 * Fills the session loop's hooks and starts it: the log callbacks format their lines through
 * clilog, the caller's attempt and waiting functions are moved in beside them, and RunSession gets
 * the whole set with the scope and periods. Its result is returned unchanged.
 */
#include "protocol/session_log.h"

#include "clilog/clilog.h"

namespace quibo::protocol {

SessionLog SessionLogLines() {
  SessionLog log;
  log.connectFailed = [](const Error& err, std::chrono::milliseconds wait) {
    clilog::Logf("Connect failed: %v, retrying in %v", err, wait);
  };
  log.registerFailed = [](const Error& err) { clilog::Logf("Register failed: %v", err); };
  log.reconnecting = [](std::chrono::milliseconds pause) {
    clilog::Logf("Reconnecting in %v...", pause);
  };
  return log;
}

Result<void> RunEngineSession(
    const ScopePtr& scope, const SessionPeriods& periods,
    std::function<void(const ScopePtr& session, AttemptDone done)> attempt,
    std::function<void(const std::string& reason)> waiting) {
  SessionHooks hooks;
  hooks.attempt = std::move(attempt);
  hooks.waiting = std::move(waiting);
  hooks.log = SessionLogLines();
  return RunSession(scope, periods, std::move(hooks));
}

}  // namespace quibo::protocol
