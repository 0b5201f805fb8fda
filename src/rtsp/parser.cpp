/*
 * Cuts a byte stream into lines and collects the client and server port numbers that the lines
 * name. Feed walks each chunk from line feed to line feed; a tail without one waits in buf_ and is
 * joined to the next chunk, so chunks must arrive in stream order. A line over the limit is
 * dropped and counted, and skipping_ carries that state across calls until its line feed comes.
 */
#include "rtsp/parser.h"

#include <cstring>
#include <string_view>

#include "rtsp/detect.h"
#include "rtsp/text.h"

namespace quibo::rtsp {

namespace {

// The port after the first occurrence of name in line: the text up to the first CR, LF,
// space, comma, hyphen or semicolon must be a port number.
void AddPortAfter(std::string_view line, std::string_view name, std::vector<std::uint16_t>& ports) {
  std::size_t at = detail::FindFold(line, name);
  if (at == std::string_view::npos) return;
  std::size_t begin = at + name.size();
  std::size_t end = line.find_first_of("\n\r ,-;", begin);
  if (end == std::string_view::npos) end = line.size();
  detail::DigitRun run = detail::ReadPort(line, begin);
  // The digits must reach the delimiter: "client_port=5000-5001" yields 5000, while
  // "client_port=5000x" yields nothing.
  if (run.valid && run.end == end) ports.push_back(static_cast<std::uint16_t>(run.value));
}

}  // namespace

Parser NewParser() { return Parser{}; }

FeedResult Parser::Feed(ByteView chunk) {
  FeedResult r;
  const char* data = reinterpret_cast<const char*>(chunk.data());
  const std::size_t n = chunk.size();
  std::size_t pos = 0;
  while (pos < n) {
    const void* hit = std::memchr(data + pos, '\n', n - pos);
    if (skipping_) {
      if (hit == nullptr) break;
      skipping_ = false;
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
      continue;
    }
    if (hit == nullptr) {
      const std::size_t rest = n - pos;
      if (buf_.size() + rest > MaxLineBytes) {
        buf_.clear();
        skipping_ = true;
        ++dropped_;
      } else {
        buf_.append(data + pos, rest);
      }
      break;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t seg = lf - pos;
    pos = lf + 1;
    // The line feed is already consumed here, so this drop does not need skipping_.
    if (buf_.size() + seg > MaxLineBytes) {
      buf_.clear();
      ++dropped_;
      continue;
    }
    std::string line;
    if (buf_.empty()) {
      line.assign(data + (lf - seg), seg);
    } else {
      line.reserve(buf_.size() + seg);
      line.append(buf_).append(data + (lf - seg), seg);
      buf_.clear();  // keeps its capacity for the next partial line
    }
    // One CR at most is removed, and an empty line is still reported, so the blank line that ends
    // a head shows up in Lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    AddPortAfter(line, clientPortLiteral, r.Ports);
    AddPortAfter(line, "server_port=", r.Ports);
    r.Lines.push_back(std::move(line));
  }
  return r;
}

}  // namespace quibo::rtsp
