#pragma once

// The answer a local page handler builds: status, headers and body. The listener that owns the
// connection turns it into bytes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quibo::httpsec {

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order they were set
  std::string Body;

  // Sets a header, replacing every earlier value of the same name (names compare without case).
  void SetHeader(std::string_view name, std::string value);
  // The header's value, or nullptr when it is not set.
  const std::string* Header(std::string_view name) const;
};

}  // namespace quibo::httpsec
