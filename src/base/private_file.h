#pragma once

// Files for the user alone: mode 0600 on POSIX systems, on Windows a protected ACL that lets only
// the current user in (private_file_windows.cpp, private_file_posix.cpp).

#include <string>

#include "base/result.h"

namespace quibo {

// Creates an empty file for the user alone; fails when the file exists already.
Result<void> CreatePrivateFile(const std::string& utf8Path);

// Makes an existing file the user's alone, whatever its mode or ACL was.
Result<void> RestrictToUser(const std::string& utf8Path);

}  // namespace quibo
