// Network namespaces are Linux's own.
#include "support/fake-cloud/relay_netns.h"

namespace quibo::testsupport {

bool EnterRelayNetns(const std::string& name, std::string* error) {
  if (error) *error = "cannot enter network namespace " + name + ": none on this system";
  return false;
}

}  // namespace quibo::testsupport
