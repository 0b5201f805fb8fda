/*
 * Keeps the last request and decides whether a failed answer is retried or let through.
 * updateRequest starts a fresh count, markRetryNeeded sets a delay, and consumePendingReplay hands
 * out the replay once. A zero pendingDelay_ means nothing is due, so configured delays must not be
 * zero.
 */
#include "proxyrun/rtsp_retry.h"

#include <string>
#include <string_view>

namespace quibo::proxyrun {

void rtspRetryState::updateRequest(ByteView request, long cseq) {
  lastRequest_.assign(request.begin(), request.end());
  cseq_ = cseq;
  has_ = true;
  attempts_ = 0;
  pendingDelay_ = std::chrono::milliseconds(0);
}

bool rtspRetryState::markRetryNeeded(long cseq) {
  // A cseq of -1 never matches. The first failure waits delays_[0]; after five, the sixth is let
  // through and the count restarts.
  if (has_ && attempts_ < rtspMaxRetries && cseq >= 0 && cseq == cseq_) {
    pendingDelay_ = delays_[static_cast<std::size_t>(attempts_)];
    ++attempts_;
    return true;
  }
  attempts_ = 0;
  pendingDelay_ = std::chrono::milliseconds(0);
  return false;
}

std::optional<RTSPReplay> rtspRetryState::consumePendingReplay() {
  if (pendingDelay_.count() == 0 || !has_) return std::nullopt;
  RTSPReplay r{lastRequest_, pendingDelay_, attempts_};
  pendingDelay_ = std::chrono::milliseconds(0);
  return r;
}

void rtspRetryState::success() {
  attempts_ = 0;
  pendingDelay_ = std::chrono::milliseconds(0);
}

bool isAnyRTSPResponse(ByteView chunk) {
  // Twelve bytes are the nine-byte prefix plus a full status code, which isRetryableRTSPStatus
  // reads.
  if (chunk.size() <= 11) return false;
  const std::string_view t = AsText(chunk);
  return t.substr(0, 9) == "RTSP/1.0 " || t.substr(0, 9) == "RTSP/2.0 ";
}

bool isRetryableRTSPStatus(ByteView chunk) {
  if (!isAnyRTSPResponse(chunk)) return false;
  const std::string_view code = AsText(chunk).substr(9, 3);
  return code == "404" || code == "500" || code == "503";
}

std::string trimStatusLine(ByteView chunk) {
  std::string_view t = AsText(chunk.first(std::min<std::size_t>(chunk.size(), 64)));
  if (auto crlf = t.find("\r\n"); crlf != std::string_view::npos) t = t.substr(0, crlf);
  return std::string(t);
}

}  // namespace quibo::proxyrun
