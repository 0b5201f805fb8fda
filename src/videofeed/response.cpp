/*
 * Turns the next message from the RTSP reader into its headers, with an unfinished message as an
 * empty result and any status but 200 as an error.
 */
#include "clilog/format.h"
#include "rtsp/text.h"
#include "videofeed/videofeed.h"

namespace quibo::videofeed {

Result<std::optional<Headers>> readResponse(rtsp::MessageReader& reader) {
  const bool inHead = reader.InHead();
  auto head = reader.Next();
  if (!head) {
    // Checked before and after Next(), as the failing call may itself have moved into the headers.
    return clilog::Errorf(inHead || reader.InHead() ? "read header: %w" : "read status: %w",
                          head.error());
  }
  if (!*head) return std::optional<Headers>();
  // The code itself must be 200: "RTSP/1.0 503 Busy (retry in 200 ms)" is a refusal.
  const std::string& line = (*head)->StartLine;
  const std::size_t sp = line.find(' ');
  // For "RTSP/1.0 200 OK" sp is 8 and the code is characters 9 to 11; character 12 must be a space
  // or the end, so "2000" fails.
  const std::string code = sp == std::string::npos ? std::string() : line.substr(sp + 1, 3);
  const bool ok = line.rfind("RTSP/", 0) == 0 && code == "200" &&
                  (line.size() == sp + 4 || line[sp + 4] == ' ');
  if (!ok) {
    return Error::New(clilog::Format("non-200 RTSP response: %q",
                                     std::string(rtsp::detail::TrimSpace(line))));
  }
  return std::optional<Headers>(std::move((*head)->Headers));
}

}  // namespace quibo::videofeed
