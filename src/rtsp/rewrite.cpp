/*
 * Replaces port numbers and URL authorities in RTSP bytes on their way through. Both rewrites make
 * one forward pass: find the next match, copy the untouched bytes since the last one, append the
 * new text and move copied past the old. The rest of the message follows at the end, and
 * UnlessSame turns an unchanged result into no value. No state is kept between calls, so a chunk
 * is judged on its own.
 */
#include "rtsp/rewrite.h"

#include <algorithm>

#include "rtsp/detect.h"
#include "rtsp/text.h"

namespace quibo::rtsp {

namespace {

void Append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Catches replacements that change nothing, such as an old port equal to the new one.
std::optional<Bytes> UnlessSame(Bytes out, ByteView in) {
  if (out.size() == in.size() && std::equal(out.begin(), out.end(), in.begin())) {
    return std::nullopt;
  }
  return out;
}

// Go's net.SplitHostPort: "host:port", "[v6]:port"; false for anything else.
bool SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  std::size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    std::size_t end = s.find(']');
    // The bracket must close right before the last colon: in "[v6]:554" end is 3 and i is 4.
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    // A second colon without brackets would leave it unclear where the host ends.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // j and k step over the accepted pair of brackets, so a further bracket anywhere fails the
  // split.
  if (s.find('[', j) != std::string_view::npos) return false;
  if (s.find(']', k) != std::string_view::npos) return false;
  port = s.substr(i + 1);
  return true;
}

}  // namespace

std::optional<Bytes> RewriteClientPort(ByteView message, std::uint16_t oldPort,
                                       std::uint16_t newPort) {
  const std::string_view text = AsText(message);
  std::size_t at = detail::FindFold(text, clientPortLiteral);
  if (at == std::string_view::npos) return std::nullopt;

  // The cast wraps the partner port, so 65535 is followed by 0.
  const unsigned oldNext = static_cast<std::uint16_t>(oldPort + 1);
  const std::string newPair = std::string(clientPortLiteral) + std::to_string(newPort) + "-" +
                              std::to_string(static_cast<std::uint16_t>(newPort + 1));
  const std::string newSingle = std::string(clientPortLiteral) + std::to_string(newPort);

  Bytes out;
  bool replaced = false;
  std::size_t copied = 0;  // text[0, copied) is in out, once something was replaced
  while (at != std::string_view::npos) {
    // Without a match the search resumes right behind the name, and the passed bytes wait to be
    // copied with the next replacement or the end.
    std::size_t next = at + clientPortLiteral.size();
    detail::DigitRun first = detail::ReadPort(text, next);
    if (first.valid && first.value == oldPort) {
      std::size_t end = first.end;
      // The single form stands unless the matching partner follows: with 5000 changed to 6000,
      // "client_port=5000-5012" becomes "client_port=6000-5012".
      std::string_view with = newSingle;
      if (end < text.size() && text[end] == '-') {
        detail::DigitRun second = detail::ReadPort(text, end + 1);
        if (second.valid && second.value == oldNext) {
          end = second.end;
          with = newPair;
        }
      }
      if (!replaced) out.reserve(message.size() + 16);
      out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(copied),
                 message.begin() + static_cast<std::ptrdiff_t>(at));
      Append(out, with);
      copied = end;
      next = end;
      replaced = true;
    }
    at = detail::FindFold(text, clientPortLiteral, next);
  }
  if (!replaced) return std::nullopt;
  out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(copied), message.end());
  return UnlessSame(std::move(out), message);
}

std::string UpstreamURLPrefix(std::string_view upstream) {
  std::string out(rtspPrefix);
  std::string_view host, port;
  if (SplitHostPort(upstream, host, port)) {
    if (host.find(':') != std::string_view::npos) {
      out += '[';
      out += host;
      out += ']';
    } else {
      out += host;
    }
    // An upstream such as "cam:" splits with an empty port, and the colon is then left out.
    if (!port.empty()) {
      out += ':';
      out += port;
    }
    return out;
  }
  // Only an IPv6 literal without a port has several colons and no brackets.
  if (upstream.find(':') != std::string_view::npos &&
      upstream.find_first_of("[]") == std::string_view::npos) {
    out += '[';
    out += upstream;
    out += ']';
    return out;
  }
  // A bare host name or an already bracketed IPv6 literal is written as it stands.
  out += upstream;
  return out;
}

std::optional<Bytes> RewriteRequestURL(ByteView message, std::string_view upstream) {
  const std::string_view text = AsText(message);
  std::size_t at = text.find(rtspPrefix);
  if (at == std::string_view::npos) return std::nullopt;

  const std::string replacement = UpstreamURLPrefix(upstream);
  Bytes out;
  out.reserve(message.size() + 64);
  std::size_t copied = 0;
  while (at != std::string_view::npos) {
    std::size_t end = text.find_first_of("/ \r\n", at + rtspPrefix.size());
    // The authority may go on in the next chunk, so replacements already made in this one are
    // given up too.
    if (end == std::string_view::npos) return std::nullopt;
    out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(copied),
               message.begin() + static_cast<std::ptrdiff_t>(at));
    Append(out, replacement);
    copied = end;
    at = text.find(rtspPrefix, end);
  }
  out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(copied), message.end());
  return UnlessSame(std::move(out), message);
}

}  // namespace quibo::rtsp
