#include "rtsp/detect.h"

#include "rtsp/text.h"

namespace quibo::rtsp {

bool StartsWithMethod(std::string_view text) {
  for (std::string_view m : rtspMethods) {
    if (text.size() > m.size() && text.substr(0, m.size()) == m && text[m.size()] == ' ') {
      return true;
    }
  }
  return false;
}

bool IsRTSPData(ByteView chunk) {
  if (chunk.size() < 4) return false;
  std::string_view t = AsText(chunk);
  return t.substr(0, 5) == "RTSP/" || StartsWithMethod(t);
}

bool IsSetupRequest(std::string_view line) { return detail::HasPrefixFold(line, "setup "); }

}  // namespace quibo::rtsp
