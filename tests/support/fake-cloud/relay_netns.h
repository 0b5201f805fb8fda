#pragma once

// The relay's thread in another network namespace (the far end of scripts/fieldlink's rig), so
// that its sockets live there while the cloud API stays on this namespace's 127.0.0.1.

#include <string>

namespace quibo::testsupport {

// Moves the calling thread into /run/netns/<name> for good; false with *error set when it
// cannot (Linux only, and it needs CAP_SYS_ADMIN).
bool EnterRelayNetns(const std::string& name, std::string* error);

}  // namespace quibo::testsupport
