#include "rtsp/log.h"

#include <cstdint>
#include <vector>

#include "clilog/clilog.h"
#include "rtsp/detect.h"
#include "rtsp/text.h"

namespace quibo::rtsp {

namespace {

std::vector<std::string_view> SplitCRLF(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find("\r\n", start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 2;
  }
}

// Go's strings.SplitN(s, " ", 3).
std::vector<std::string_view> SplitSpace3(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (out.size() < 2) {
    std::size_t at = s.find(' ', start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// A whole number of digits only that fits in 63 bits.
bool ParseLength(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!detail::IsDigit(c)) return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

void LogTransportLines(const std::vector<std::string_view>& lines, std::string_view direction) {
  constexpr std::string_view kTransport = "transport:";
  for (std::string_view line : lines) {
    if (!detail::HasPrefixFold(line, kTransport)) continue;
    clilog::Logf("[RTSP] %s Transport: %s", direction,
                 detail::TrimSpace(line.substr(kTransport.size())));
  }
}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t begin = scheme + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(begin, end - begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin + colon + 1));
  out += "***";
  out += url.substr(begin + at);
  return out;
}

void LogRTSP(ByteView chunk, std::string_view direction) {
  if (chunk.empty()) return;
  const std::vector<std::string_view> lines = SplitCRLF(AsText(chunk));
  const std::string_view first = detail::TrimSpace(lines.front());
  if (first.empty()) return;

  if (StartsWithMethod(first)) {
    std::vector<std::string_view> parts = SplitSpace3(first);
    std::string_view url = parts.size() > 1 ? parts[1] : std::string_view{};
    clilog::Logf("[RTSP] %s %s %s", direction, parts[0], MaskURLPassword(url));
    LogTransportLines(lines, direction);
    return;
  }
  if (first.substr(0, 5) != "RTSP/") return;

  std::vector<std::string_view> parts = SplitSpace3(first);
  std::string_view code = parts.size() > 1 ? parts[1] : std::string_view{};
  std::string_view text = parts.size() > 2 ? parts[2] : std::string_view{};
  bool sdp = false;
  std::int64_t length = 0;
  for (std::string_view line : lines) {
    if (detail::HasPrefixFold(line, "content-type:")) {
      if (detail::FindFold(line, "application/sdp") != std::string_view::npos) sdp = true;
    } else if (detail::HasPrefixFold(line, "content-length:")) {
      std::int64_t v = 0;
      if (ParseLength(detail::TrimSpace(line.substr(line.find(':') + 1)), v)) length = v;
    }
  }
  std::string suffix;
  if (sdp) suffix = length > 0 ? clilog::Format(" (SDP, %d bytes)", length) : " (SDP)";
  clilog::Logf("[RTSP] %s %s %s%s", direction, code, text, suffix);
  LogTransportLines(lines, direction);
}

}  // namespace quibo::rtsp
