/*
 * Cuts a byte stream, fed in chunks of any size, into whole RTSP messages and parts of interleaved
 * frames, and reads or rewrites single messages. Feed is a state machine whose position survives
 * between calls: in a frame's payload, in a split frame header, or in a message held in buf_.
 * scanHead runs once the blank line is found and sets the body length that Feed then waits for.
 * Messages are copied to out_, while frame bytes stay views of the caller's chunk unless their
 * header was split, so the chunk must outlive the pieces. The rtspmsg helpers keep no state.
 */
#include "proxyrun/rtsp_framer.h"

#include <algorithm>
#include <cstring>

#include "rtsp/detect.h"
#include "rtsp/log.h"
#include "rtsp/text.h"

namespace quibo::proxyrun {

namespace {

using rtsp::detail::FindFold;
using rtsp::detail::HasPrefixFold;
using rtsp::detail::TrimSpace;

// The end of the head (just after its blank line) in buf from `from` on, or 0.
std::size_t FindHeadEnd(const Bytes& buf, std::size_t from) {
  // Each newline is judged by the bytes before it, so a search resumed at the old buffer end still
  // finds a blank line split between chunks: with CR LF CR held, a lone LF at index 3 returns 4.
  for (std::size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i >= 1 && buf[i - 1] == '\n') return i + 1;
    if (i >= 3 && buf[i - 1] == '\r' && buf[i - 2] == '\n' && buf[i - 3] == '\r') return i + 1;
  }
  return 0;
}

}  // namespace

// Checks the complete head against the line and header limits and sets bodyLen_, which stays 0
// without a Content-Length. Feed must have set headEnd_ first, and it marks the framer failed on
// an error from here.
Result<void> RTSPRequestFramer::scanHead() {
  const std::string_view head = AsText(ByteView(buf_.data(), headEnd_));
  std::size_t lines = 0;
  bodyLen_ = 0;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    const std::string_view line = head.substr(at, nl - at);
    at = nl + 1;
    if (line.size() > kRTSPMaxLine) return ErrRTSPLineTooLong;
    if (TrimSpace(line).empty()) continue;
    if (++lines > kRTSPMaxHeaders + 1) return ErrRTSPTooManyHeaders;  // + the request line
    if (!HasPrefixFold(line, "content-length:")) continue;
    const std::string_view v = TrimSpace(line.substr(15));
    // Only one to seven plain digits pass, so std::stoul can neither throw nor overflow; a sign or
    // inner space is refused.
    if (v.empty() || v.size() > 7 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return ErrRTSPBadLength;
    }
    bodyLen_ = std::stoul(std::string(v));
  }
  // Refused before the body arrives, so an oversized one is never collected: after a 100-byte
  // head, a length of 65436 passes and 65437 fails.
  if (headEnd_ + bodyLen_ > kRTSPMaxMessage) return ErrRTSPTooLarge;
  return {};
}

// The order of the tests in the loop matters: the rest of an open frame is passed first, so a '$'
// or newline inside media is never taken for the start of something. After a failure each call
// returns ErrRTSPTooLarge, whatever the first error was.
Result<std::vector<RTSPPiece>> RTSPRequestFramer::Feed(ByteView chunk) {
  if (failed_) return ErrRTSPTooLarge;
  // Offsets instead of pointers, because out_ may reallocate as later messages are appended; views
  // are made only after the loop.
  struct Span {
    RTSPPiece::Kind kind;
    bool inOut;  // in out_ (else in chunk)
    std::size_t off, len;
  };
  std::vector<Span> spans;
  out_.clear();
  std::size_t i = 0;
  const std::size_t n = chunk.size();
  // Interleaved bytes that lie back to back in the chunk go out as one piece: media is the bulk.
  auto passChunk = [&spans](std::size_t off, std::size_t len) {
    if (!spans.empty() && spans.back().kind == RTSPPiece::Interleaved && !spans.back().inOut &&
        spans.back().off + spans.back().len == off) {
      spans.back().len += len;
      return;
    }
    spans.push_back({RTSPPiece::Interleaved, false, off, len});
  };
  while (i < n) {
    if (frameLeft_ > 0) {
      const std::size_t m = std::min(frameLeft_, n - i);
      passChunk(i, m);
      frameLeft_ -= m;
      i += m;
      continue;
    }
    // The whole frame header lies in this chunk, so it goes out uncopied and joins its payload in
    // one piece. The length is big-endian: bytes 0x05 0xB4 give 1460. A '$' counts only while no
    // message is held.
    if (frameHead_ == 0 && buf_.empty() && chunk[i] == '$' && n - i >= 4) {
      frameLeft_ = (std::size_t{chunk[i + 2]} << 8) | chunk[i + 3];
      passChunk(i, 4);
      i += 4;
      continue;
    }
    if (frameHead_ > 0 || (buf_.empty() && chunk[i] == '$')) {
      while (frameHead_ < 4 && i < n) head_[frameHead_++] = chunk[i++];
      // The chunk ended inside the frame header; head_ and frameHead_ carry the bytes over to the
      // next Feed.
      if (frameHead_ < 4) break;
      // Earlier header bytes came from a chunk that may be gone, so the header is sent from out_
      // as a piece of its own.
      spans.push_back({RTSPPiece::Interleaved, true, out_.size(), 4});
      out_.insert(out_.end(), head_, head_ + 4);
      frameLeft_ = (std::size_t{head_[2]} << 8) | head_[3];
      frameHead_ = 0;
      continue;
    }
    if (buf_.empty() && (chunk[i] == '\r' || chunk[i] == '\n')) {  // blank lines between messages
      ++i;
      continue;
    }
    // Bytes held from earlier calls, needed below to tell how much of this chunk the message used.
    const std::size_t before = buf_.size();
    buf_.insert(buf_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(i), chunk.end());
    if (headEnd_ == 0) {
      headEnd_ = FindHeadEnd(buf_, scanned_);
      if (headEnd_ == 0) {
        scanned_ = buf_.size();
        const auto lastNL = std::find(buf_.rbegin(), buf_.rend(), '\n');
        // The length of the unfinished last line, or of the whole buffer when it has no newline.
        // This bounds a head that never ends; lines already finished are checked in scanHead.
        const std::size_t lineLen = static_cast<std::size_t>(lastNL - buf_.rbegin());
        if (buf_.size() > kRTSPMaxMessage || lineLen > kRTSPMaxLine) {
          failed_ = true;
          buf_ = Bytes();
          return lineLen > kRTSPMaxLine ? Error(ErrRTSPLineTooLong) : Error(ErrRTSPTooLarge);
        }
        i = n;
        break;
      }
      if (auto r = scanHead(); !r) {
        failed_ = true;
        buf_ = Bytes();
        return r.error();
      }
    }
    const std::size_t total = headEnd_ + bodyLen_;
    // The body is counted, not searched, so it may hold blank lines or '$'. headEnd_ stays set,
    // and the next Feed skips the head search.
    if (buf_.size() < total) {
      i = n;
      break;
    }
    spans.push_back({RTSPPiece::Request, true, out_.size(), total});
    out_.insert(out_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
    // What follows the message came in this chunk: go on from there.
    i = i + (total - before);
    buf_.clear();
    headEnd_ = 0;
    bodyLen_ = 0;
    scanned_ = 0;
  }
  std::vector<RTSPPiece> pieces;
  pieces.reserve(spans.size());
  for (const Span& s : spans) {
    const std::uint8_t* base = s.inOut ? out_.data() : chunk.data();
    pieces.push_back({s.kind, ByteView(base + s.off, s.len)});
  }
  return pieces;
}

namespace rtspmsg {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = rtsp::detail::LowerASCII(c);
  return out;
}

// The search starts after the first newline, so the request or status line never matches, and
// stops at the blank line, so the body is not searched. The result is a view into msg.
std::optional<std::string_view> Header(std::string_view msg, std::string_view lowerName) {
  std::size_t at = msg.find('\n');
  while (at != std::string_view::npos && at + 1 < msg.size()) {
    const std::size_t start = at + 1;
    std::size_t nl = msg.find('\n', start);
    const std::string_view line = msg.substr(start, (nl == std::string_view::npos ? msg.size() : nl) - start);
    if (TrimSpace(line).empty()) return std::nullopt;  // end of the head
    if (line.size() > lowerName.size() && line[lowerName.size()] == ':' &&
        HasPrefixFold(line, lowerName)) {
      return TrimSpace(line.substr(lowerName.size() + 1));
    }
    at = nl;
  }
  return std::nullopt;
}

// At most nine digits are accepted, which fit even a 32-bit long.
long CSeq(std::string_view msg) {
  auto v = Header(msg, "cseq");
  if (!v || v->empty() || v->size() > 9) return -1;
  long n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string_view Method(std::string_view msg) {
  const std::size_t sp = msg.find(' ');
  if (sp == std::string_view::npos) return {};
  const std::string_view m = msg.substr(0, sp);
  for (std::string_view known : rtsp::rtspMethods) {
    if (m == known) return m;
  }
  return {};
}

std::optional<std::uint16_t> TransportClientPort(std::string_view msg) {
  auto v = Header(msg, "transport");
  if (!v) return std::nullopt;
  const std::size_t at = FindFold(*v, "client_port=");
  if (at == std::string_view::npos) return std::nullopt;
  const auto run = rtsp::detail::ReadPort(*v, at + 12);
  if (!run.valid) return std::nullopt;
  return static_cast<std::uint16_t>(run.value);
}

// fn gets each line with its line ending, so a replacement has to bring its own. Body lines are
// offered to it too.
Bytes RewriteLines(ByteView msg, const std::function<std::optional<Bytes>(ByteView line)>& fn) {
  Bytes out;
  out.reserve(msg.size() + 64);
  std::size_t at = 0;
  while (at < msg.size()) {
    const std::uint8_t* nl = static_cast<const std::uint8_t*>(
        std::memchr(msg.data() + at, '\n', msg.size() - at));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - msg.data()) + 1 : msg.size();
    const ByteView line = msg.subspan(at, end - at);
    std::optional<Bytes> r;
    if (!HasPrefixFold(AsText(line), "authorization:")) r = fn(line);
    if (r) {
      out.insert(out.end(), r->begin(), r->end());
    } else {
      out.insert(out.end(), line.begin(), line.end());
    }
    at = end;
  }
  return out;
}

std::string LogSafeExcerpt(ByteView msg) {
  std::string out;
  std::size_t at = 0;
  // Masked first, cut after: a cut through a URL must not uncover its password.
  const std::string_view text = AsText(msg.first(std::min<std::size_t>(msg.size(), kRTSPMaxMessage)));
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    const bool whole = nl != std::string_view::npos;
    std::string_view line = text.substr(at, (whole ? nl : text.size()) - at);
    at = whole ? nl + 1 : text.size();
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    if (HasPrefixFold(line, "authorization:")) {
      out += "Authorization: ***";
    } else {
      // Every URL of the line through the password mask.
      std::size_t p = 0;
      while (p < line.size()) {
        const std::size_t u = FindFold(line, "rtsp://", p);
        if (u == std::string_view::npos) {
          out.append(line.substr(p));
          break;
        }
        out.append(line.substr(p, u - p));
        std::size_t e = line.find(' ', u);
        if (e == std::string_view::npos) e = line.size();
        out += rtsp::MaskURLPassword(line.substr(u, e - u));
        p = e;
      }
    }
    if (cr && whole) out += "\\r\\n ";
    else if (whole) out += "\\n ";
    // Tested only between lines, so a URL is masked in full before the final cut to 200.
    if (out.size() >= 200) break;
  }
  if (out.size() > 200) out.resize(200);
  return out;
}

}  // namespace rtspmsg

}  // namespace quibo::proxyrun
