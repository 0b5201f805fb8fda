/*
 * Turns the camera's byte stream into owned replies and interleaved frames. Feed appends to buf_,
 * and Next takes one item from pos_, so callers repeat Next until it gives nothing and then feed
 * more. pos_ moves only past a whole item. parseReply, shared with readRTSPResponse, keeps no
 * state, so an unfinished reply is parsed again from its start on the next call. parseServerPorts
 * works separately on a Transport value.
 */
#include "proxyrun/rtsp_reply.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "clilog/format.h"
#include "proxyrun/rtsp_framer.h"
#include "rtsp/text.h"

namespace quibo::proxyrun {

namespace {

using rtspmsg::Lower;
using rtsp::detail::TrimSpace;

// Parses a reply from text starting at 0. Returns the bytes used, 0 when incomplete.
Result<std::size_t> parseReply(std::string_view t, RTSPReply& out) {
  // out is filled along the way and may be partly set when the result is 0 or an error; callers
  // then drop it. A complete reply uses at least one byte, so 0 is free to mean incomplete.
  std::size_t at = 0;
  std::size_t lines = 0;
  std::size_t length = 0;
  bool first = true;
  for (;;) {
    const std::size_t nl = t.find('\n', at);
    if (nl == std::string_view::npos) {
      // Without these two limits, a line or head that never ends would be buffered forever.
      if (t.size() - at > kRTSPMaxLine) return Error(ErrRTSPLineTooLong);
      if (t.size() > kRTSPMaxMessage) return Error(ErrRTSPTooLarge);
      return std::size_t{0};
    }
    std::string_view line = t.substr(at, nl - at);
    at = nl + 1;
    if (line.size() > kRTSPMaxLine) return Error(ErrRTSPLineTooLong);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (first) {
      first = false;
      const std::string_view st = TrimSpace(line);
      // The first word is not checked; the code is the second: "RTSP/1.0 200 OK" gives 200. An
      // empty first line has no separator and is an error.
      const std::size_t sp = st.find_first_of(" \t");
      if (sp == std::string_view::npos) {
        return Error::New(clilog::Format("malformed RTSP status line: %q", std::string(st)));
      }
      std::string_view rest = TrimSpace(st.substr(sp));
      const std::string_view code = rest.substr(0, rest.find_first_of(" \t"));
      int v = 0;
      // Nine digits at most keep v within int.
      bool ok = !code.empty() && code.size() <= 9;
      for (char c : code) ok = ok && c >= '0' && c <= '9';
      if (!ok) {
        return Error::New(clilog::Format("malformed RTSP status code %q: invalid syntax",
                                         std::string(code)));
      }
      for (char c : code) v = v * 10 + (c - '0');
      out.status = v;
      continue;
    }
    if (line.empty()) break;
    if (++lines > kRTSPMaxHeaders) return Error(ErrRTSPTooManyHeaders);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string name = Lower(TrimSpace(line.substr(0, colon)));
    const std::string value(TrimSpace(line.substr(colon + 1)));
    auto [it, fresh] = out.headers.emplace(name, value);
    // A camera may send one WWW-Authenticate per scheme; newRTSPAuthState expects them joined this
    // way.
    if (!fresh) it->second += "\n" + value;
    if (name == "content-length") {
      std::size_t n = 0, i = 0;
      // Stops once n passes the limit, so it cannot overflow: 999999 stops at 99999, which the
      // size test below still refuses.
      while (i < value.size() && value[i] >= '0' && value[i] <= '9' && n <= kRTSPMaxMessage) {
        n = n * 10 + static_cast<std::size_t>(value[i] - '0');
        ++i;
      }
      length = n;
    }
  }
  if (at + length > kRTSPMaxMessage) return Error(ErrRTSPTooLarge);
  if (t.size() < at + length) return std::size_t{0};
  const std::string_view body = t.substr(at, length);
  std::size_t b = 0;
  while (b < body.size()) {
    std::size_t e = body.find('\n', b);
    if (e == std::string_view::npos) e = body.size();
    const std::string_view l = TrimSpace(body.substr(b, e - b));
    b = e + 1;
    // "*" stands for the whole presentation and names no track, so the search goes on to the next
    // control line.
    if (l.substr(0, 10) == "a=control:" && l.substr(10) != "*") {
      out.headers.emplace("__control__", std::string(l.substr(10)));
      break;
    }
  }
  return at + length;
}

}  // namespace

// Dropping a fully consumed buffer here costs no move of bytes.
void RTSPStreamReader::Feed(ByteView bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// The first byte decides: '$' opens a frame, anything else is parsed as a reply. After an error
// pos_ stays put, so the stream does not get past the bad reply.
Result<std::optional<std::variant<RTSPReply, InterleavedFrame>>> RTSPStreamReader::Next() {
  using Item = std::variant<RTSPReply, InterleavedFrame>;
  const std::size_t have = buf_.size() - pos_;
  if (have == 0) return std::optional<Item>();
  const std::uint8_t* p = buf_.data() + pos_;
  std::optional<Item> item;
  if (p[0] == '$') {
    if (have < 4) return std::optional<Item>();
    const std::size_t len = (std::size_t{p[2]} << 8) | p[3];
    // The item is the 4-byte header plus the payload: length bytes 0x00 0x08 need 12 bytes in all.
    if (have < 4 + len) return std::optional<Item>();
    InterleavedFrame f;
    f.channel = p[1];
    f.payload.assign(p + 4, p + 4 + len);
    pos_ += 4 + len;
    item = std::move(f);
  } else {
    RTSPReply r;
    auto used = parseReply(std::string_view(reinterpret_cast<const char*>(p), have), r);
    if (!used) return used.error();
    if (*used == 0) return std::optional<Item>();
    pos_ += *used;
    item = std::move(r);
  }
  // Waiting until over half is consumed means fewer bytes are moved than dropped: at pos_ 70000 of
  // 100000, 30000 move. The item holds copies, so the erase does not touch it.
  if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {  // compact now and then
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return item;
}

Result<RTSPReply> readRTSPResponse(ByteView reply) {
  RTSPReply r;
  auto used = parseReply(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()), r);
  if (!used) return used.error();
  if (*used == 0) return Error::New("read status: unexpected EOF");
  return r;
}

// "RTP/AVP;unicast;server_port=6970-6971" gives 6970 and 6971; without "-6971" the second is 0. An
// entry without digits is passed over.
std::optional<std::pair<int, int>> parseServerPorts(std::string_view transport) {
  std::size_t at = 0;
  while (at <= transport.size()) {
    std::size_t semi = transport.find(';', at);
    if (semi == std::string_view::npos) semi = transport.size();
    const std::string_view part = TrimSpace(transport.substr(at, semi - at));
    at = semi + 1;
    if (part.substr(0, 12) != "server_port=") continue;
    const std::string_view v = part.substr(12);
    int lo = 0, hi = 0;
    std::size_t i = 0;
    bool digits = false;
    // The bound ends the number after seven digits at most, so int cannot overflow.
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && lo < 1000000) {
      lo = lo * 10 + (v[i++] - '0');
      digits = true;
    }
    if (!digits) continue;
    if (i < v.size() && v[i] == '-') {
      ++i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9' && hi < 1000000) hi = hi * 10 + (v[i++] - '0');
    }
    return std::make_pair(lo, hi);
  }
  return std::nullopt;
}

}  // namespace quibo::proxyrun
