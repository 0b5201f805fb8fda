#pragma once

// The few process-level steps of the run log and the log pipe that differ between Windows
// (logredirect_windows.cpp) and the other systems (logredirect_other.cpp).

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/result.h"

namespace quibo::gui::detail {

// Creates the file for writing, binary, for the user alone (mode 0600; on Windows an ACL for
// the user); errno tells why when it fails. `exclusive`: fails when it exists already.
std::FILE* createLogFile(const std::string& utf8Path, bool exclusive);

// Points the process's standard-error handle (and descriptor 2) at the file; with none, at
// nothing, so that the file it held can be closed and renamed.
Result<void> pointStderrAt(std::FILE* f);

struct PipeFds {
  int read = -1;
  int write = -1;
};
Result<PipeFds> makePipe();

// Points the process's standard output (handle and C stream) at the descriptor.
Result<void> pointStdoutAt(int fd);

// One read of at most n bytes: the count, 0 at end of stream, negative on a failure.
long long readFd(int fd, char* buf, std::size_t n);
// Writes all n bytes; false on a failure.
bool writeFd(int fd, const char* data, std::size_t n);
void closeFd(int fd);

// A write to a pipe whose reader is gone fails instead of ending the process.
void ignoreBrokenPipe();

}  // namespace quibo::gui::detail
