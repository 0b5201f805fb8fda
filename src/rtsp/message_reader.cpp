#include "rtsp/message_reader.h"

#include <algorithm>

#include "rtsp/text.h"

namespace quibo::rtsp {
namespace {

std::uint64_t contentLength(const std::string& v) {
  if (v.empty() || v.size() > 19) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (!detail::IsDigit(c)) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = detail::LowerASCII(c);
  return out;
}

}  // namespace

std::string MessageHead::Header(const std::string& lowerName) const {
  auto it = Headers.find(lowerName);
  return it == Headers.end() ? std::string() : it->second;
}

void MessageReader::Append(std::string_view bytes) {
  compact();
  buf_.append(bytes);
}

void MessageReader::skip(std::uint64_t& left) {
  const std::uint64_t n = std::min<std::uint64_t>(left, buf_.size() - pos_);
  pos_ += static_cast<std::size_t>(n);
  left -= n;
}

void MessageReader::compact() {
  if (pos_ == 0) return;
  if (pos_ == buf_.size()) {
    buf_.clear();
  } else if (pos_ > 4096) {
    buf_.erase(0, pos_);
  } else {
    return;
  }
  pos_ = 0;
}

Result<std::optional<MessageHead>> MessageReader::Next() {
  for (;;) {
    if (bodyLeft_ > 0) {
      const std::size_t before = pos_;
      skip(bodyLeft_);
      skippedBody_ += pos_ - before;
      if (bodyLeft_ > 0) break;
    }
    if (frameLeft_ > 0) {
      skip(frameLeft_);
      if (frameLeft_ > 0) break;
    }
    if (pos_ >= buf_.size()) break;
    if (!inHead_ && skipInterleaved_ && buf_[pos_] == '$') {
      if (buf_.size() - pos_ < 4) break;
      const auto hi = static_cast<unsigned char>(buf_[pos_ + 2]);
      const auto lo = static_cast<unsigned char>(buf_[pos_ + 3]);
      frameLeft_ = 4 + ((std::uint64_t{hi} << 8) | lo);
      ++skippedFrames_;
      continue;
    }
    const std::size_t lf = buf_.find('\n', pos_);
    if (lf == std::string::npos) {
      if (buf_.size() - pos_ > MaxMessageLineBytes) return Error(ErrLineTooLong);
      break;
    }
    if (lf - pos_ > MaxMessageLineBytes) return Error(ErrLineTooLong);
    std::string_view line(buf_.data() + pos_, lf - pos_);
    pos_ = lf + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!inHead_) {
      head_ = MessageHead{};
      if (line.empty()) return std::optional<MessageHead>(MessageHead{});  // no head to read
      head_.StartLine = std::string(line);
      headerLines_ = 0;
      inHead_ = true;
      continue;
    }
    if (!line.empty()) {
      if (++headerLines_ > MaxMessageHeaders) return Error(ErrTooManyHeaders);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        head_.Headers[lower(detail::TrimSpace(line.substr(0, colon)))] =
            std::string(detail::TrimSpace(line.substr(colon + 1)));
      }
      continue;
    }
    inHead_ = false;
    head_.BodyLength = contentLength(head_.Header("content-length"));
    bodyLeft_ = head_.BodyLength;
    MessageHead done = std::move(head_);
    head_ = MessageHead{};
    return std::optional<MessageHead>(std::move(done));
  }
  compact();
  return std::optional<MessageHead>();
}

}  // namespace quibo::rtsp
