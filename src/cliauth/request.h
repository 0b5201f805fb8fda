#pragma once

// The loopback listener's request reader: a pure parser over the bytes received so far.
//
// It reads one HTTP/1.x request head (request line and headers) and nothing else: the callback
// is answered from the URL's query alone, so a body is never read. Sizes are capped so that a
// client cannot make the listener hold more than kMaxRequestHead bytes per connection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace quibo::cliauth {

// Longest request head (request line, headers and the blank line) that is read.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Longest request target (path and query) accepted.
inline constexpr std::size_t kMaxRequestTarget = 8 * 1024;
// Most header lines accepted.
inline constexpr std::size_t kMaxHeaderLines = 100;

using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;
  std::string Target;  // as sent
  std::string Path;    // the target's path, percent-decoded
  std::string RawQuery;
  Params Query;        // decoded pairs in their order, "+" read as a blank
  Params Headers;      // names as sent, values without surrounding blanks
};

enum class ParseStatus {
  Incomplete,  // the head has not ended yet; read more
  Complete,    // Request and Consumed are set
  Malformed,   // answer 400
  TooLarge,    // head, target or header count over its cap; answer 431 (target: 414)
};

struct ParseResult {
  ParseStatus Status = ParseStatus::Incomplete;
  Request Req;
  std::size_t Consumed = 0;  // bytes of the head, blank line included
  int ErrorStatus = 0;       // the status to answer for Malformed and TooLarge
  std::string Reason;        // why the request was refused
};

// Parses the head of one request from the first bytes of a connection.
ParseResult ParseRequest(ByteView data);

// Percent-decodes s; with plus_as_space a "+" becomes a blank (query form). nullopt when an
// escape is not "%" and two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// The pairs of a query ("a=1&b=2"): pairs split at "&", each key and value decoded with "+" as
// a blank. A pair with a bad escape or a ";" is skipped, as is an empty one; a pair without "="
// has an empty value.
Params ParseQuery(std::string_view raw);

// The first value of key in params, empty when absent.
std::string FirstValue(const Params& params, std::string_view key);

}  // namespace quibo::cliauth
