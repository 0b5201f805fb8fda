#pragma once

// Whether a file is for its owner alone: mode 0600 (no group or other bits) on POSIX systems, an
// ACL that lets no one but the current user in on Windows, the system account and the
// administrators aside, as root is on POSIX (private_file_windows.cpp, private_file_posix.cpp).

#include <string>

namespace quibo::testsupport {

// Empty when only the owner may open the file; else who else may (or why it could not be told).
std::string OthersWithAccess(const std::string& utf8Path);

}  // namespace quibo::testsupport
