#pragma once

// The session loop's log lines, the same for both engines.

#include "base/session_loop.h"

namespace quibo::protocol {

// "Connect failed: %v, retrying in %v", "Register failed: %v", "Reconnecting in %v...".
SessionLog SessionLogLines();

}  // namespace quibo::protocol
