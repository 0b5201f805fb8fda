/*
 * Opens the namespace's file and moves the calling thread into it with setns, reporting the path
 * and the system's reason on failure.
 */
#include "support/fake-cloud/relay_netns.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace quibo::testsupport {

bool EnterRelayNetns(const std::string& name, std::string* error) {
  const std::string path = "/run/netns/" + name;
  const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  if (ns >= 0) ::close(ns);
  if (!ok && error) *error = "cannot enter " + path + ": " + std::strerror(err);
  return ok;
}

}  // namespace quibo::testsupport
