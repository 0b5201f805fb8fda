/*
 * Creates files with an owner-only mode and narrows the mode of existing ones, returning a failed
 * system call as an Error with its errno text.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/private_file.h"

namespace quibo {
namespace {

Error privateFileErrno(const char* what, const std::string& path) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<void> CreatePrivateFile(const std::string& utf8Path) {
  // O_EXCL makes the call fail on an existing path, even a symbolic link.
  const int fd = ::open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return privateFileErrno("create", utf8Path);
  ::close(fd);
  return {};
}

Result<void> RestrictToUser(const std::string& utf8Path) {
  struct stat st {};
  if (::stat(utf8Path.c_str(), &st) != 0) return privateFileErrno("stat", utf8Path);
  // 07777 also covers setuid, setgid and sticky, so 04600 is reset too.
  if ((st.st_mode & 07777) == 0600) return {};
  if (::chmod(utf8Path.c_str(), 0600) != 0) return privateFileErrno("chmod", utf8Path);
  return {};
}

}  // namespace quibo

#endif  // !_WIN32
