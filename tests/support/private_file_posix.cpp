/*
 * Turns a file's group and other permission bits into text; a failed stat gives text too.
 */
#ifndef _WIN32

#include <sys/stat.h>

#include <cstdio>

#include "support/private_file.h"

namespace quibo::testsupport {

std::string OthersWithAccess(const std::string& utf8Path) {
  struct stat st {};
  if (::stat(utf8Path.c_str(), &st) != 0) return "cannot stat " + utf8Path;
  const unsigned others = st.st_mode & 077;
  if (others == 0) return {};
  char buf[64];
  // Mode 0644 leaves 044, printed as three octal digits.
  std::snprintf(buf, sizeof buf, "group/other mode bits %03o", others);
  return buf;
}

}  // namespace quibo::testsupport

#endif  // !_WIN32
