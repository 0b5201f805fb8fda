/*
 * Feeds tables of sample strings to the console's text helpers and compares the results.
 * parseLogLine turns one raw line into time, level, source and message; a line without a tag gets
 * its source from the words of the message, which is what inferSrc is tested for on its own.
 * consoleLineVisible then decides whether such a parsed line passes the level filter and the
 * search. Table rows share no state, so a row can be added anywhere.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "quibo-gui/shell/logline.h"

namespace quibo::gui {
namespace {

// Steps from one sequence to the next by its length. A length of 0 has to end the walk, since i
// would not move; an empty string passes.
bool validUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(ParseLogLine, ClassifiesStampTagLevelAndSource) {
  struct Case {
    const char* name;
    std::string raw;
    logLine want;
  };
  // In the first row the time starts at byte 11 and is cut to 12 bytes, so six fraction digits
  // become three; the bracketed tag becomes the source and the rest the message. Where a stamp is
  // refused, its text stays in the message and the time is empty.
  const Case cases[] = {
      {"stamped with tag", "2026/01/02 15:04:05.123456 [RTP] tunnel 3 ready",
       {"15:04:05.123", "info", "RTP", "tunnel 3 ready"}},
      {"error words win over retry", "2026/01/02 15:04:05.123456 Connect failed: refused, retrying in 2s",
       {"15:04:05.123", "error", "app", "Connect failed: refused, retrying in 2s"}},
      {"warn without stamp", "Server timeout, reconnecting...",
       {"", "warn", "app", "Server timeout, reconnecting..."}},
      {"net group before relay group", "Connected to relay as proxy",
       {"", "info", "net", "Connected to relay as proxy"}},
      {"20 bytes are too short for a stamp", "2026/01/02 15:04 abc",
       {"", "info", "app", "2026/01/02 15:04 abc"}},
      {"bytes 4 and 7 must be slashes", "2026-01-02 15:04:05.123456 hello",
       {"", "info", "app", "2026-01-02 15:04:05.123456 hello"}},
      {"stdout tag kept whole", "[sim/mavlink] hello", {"", "info", "sim/mavlink", "hello"}},
      {"empty tag infers", "[] text", {"", "info", "app", "text"}},
      {"no closing bracket", "[no close", {"", "info", "app", "[no close"}},
      {"trailing carriage returns go", "2026/01/02 15:04:05.123456 [cfg] x\r\r",
       {"15:04:05.123", "info", "cfg", "x"}},
      {"no space after the time", "2026/01/02 15:04:05.123456",
       {"", "info", "app", "2026/01/02 15:04:05.123456"}},
      {"space right at byte 11", "2026/01/02  15:04:05 hello world",
       {"", "info", "app", "2026/01/02  15:04:05 hello world"}},
      {"time without fraction", "2026/01/02 15:04:05 hello there",
       {"15:04:05", "info", "app", "hello there"}},
      {"short fraction never past the space", "2026/01/02 15:04:05.1 hello there",
       {"15:04:05.1", "info", "app", "hello there"}},
      {"spaces around tag and message", "2026/01/02 15:04:05.123456    [MAVLink]   heartbeat  ",
       {"15:04:05.123", "info", "MAVLink", "heartbeat"}},
      {"upper-case words count", "DEGRADED link", {"", "warn", "app", "DEGRADED link"}},
      {"fatal", "[rtsp] Fatal: gone", {"", "error", "rtsp", "Fatal: gone"}},
      {"level from the message, not the tag", "[error] all good", {"", "info", "error", "all good"}},
      // A character cut by the 3 digits of milliseconds is left out whole.
      {"time cut on a character boundary", "2026/01/02 15:04:05.12\xc3\xa9 msg here",
       {"15:04:05.12", "info", "app", "msg here"}},
      // Byte 11 inside a character: no stamp, the line stays whole.
      {"stamp position inside a character", "2026/01/02\xc3\xa9x:yy hello world",
       {"", "info", "app", "2026/01/02\xc3\xa9x:yy hello world"}},
  };
  for (const Case& c : cases) {
    const QByteArray raw(c.raw.data(), static_cast<qsizetype>(c.raw.size()));
    const logLine got = parseLogLine(raw);
    EXPECT_EQ(got.ts, c.want.ts) << c.name;
    EXPECT_EQ(got.lvl, c.want.lvl) << c.name;
    EXPECT_EQ(got.src, c.want.src) << c.name;
    EXPECT_EQ(got.msg, c.want.msg) << c.name;
    EXPECT_TRUE(validUtf8(got.ts) && validUtf8(got.src) && validUtf8(got.msg)) << c.name;
  }
}

TEST(InferSrc, FirstGroupWithAHitDecides) {
  // The order of the groups matters where a message holds words of two: the first row also holds
  // mavlink, yet rtsp wins. A message with no hit, the empty one included, gives app.
  const std::pair<const char*, const char*> cases[] = {
      {"rtsp session over mavlink", "rtsp"},
      {"manual_control frame", "mav"},
      {"mavlink heartbeat", "mav"},
      {"keepalive missed", "net"},
      {"tunnel to client open", "net"},
      {"rtt 38ms", "net"},
      {"dialing", "net"},
      {"deployment list loaded", "deploy"},
      {"design review", "auth"},  // plain substring: "design" holds "sign"
      {"open the browser", "auth"},
      {"paste the code", "auth"},
      {"registered as proxy", "relay"},
      {"waiting for peer", "relay"},
      {"bridging streams", "relay"},
      {"nothing to see", "app"},
      {"", "app"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(inferSrc(msg), want) << msg;
}

TEST(ConsoleLineVisible, LevelFilterAndSearch) {
  const logLine rtp{"15:04:05.123", "info", "RTP", "tunnel 3 ready"};
  const logLine dbg{"15:04:05.124", "debug", "mesh", "reading \xc3\x84rger 12"};
  // Holds rtp in the time only, so a search hit on it could come from nowhere else.
  const logLine timeOnly{"rtp", "warn", "app", "hello"};
  struct Case {
    const logLine* line;
    const char* filter;
    const char* search;
    bool want;
  };
  // The filter is an exact level, not a least one: an info line is hidden under debug as well as
  // under warn. The search is trimmed first, so blanks alone match like an empty search. A line
  // must pass both tests, as the last row shows.
  const Case cases[] = {
      {&rtp, "all", "", true},
      {&rtp, "info", "", true},
      {&rtp, "warn", "", false},
      {&dbg, "debug", "", true},
      {&rtp, "debug", "", false},
      {&rtp, "all", "  RtP  ", true},
      {&rtp, "all", "rtp tunnel", true},  // source, one space, message
      {&rtp, "all", "ready", true},
      {&rtp, "all", "info", false},      // the level is not searched
      {&timeOnly, "all", "rtp", false},  // nor the time
      {&rtp, "all", "   ", true},
      {&dbg, "all", "\xc3\xa4RGER", true},  // case folding beyond ASCII
      {&rtp, "error", "tunnel", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleLineVisible(*c.line, c.filter, c.search), c.want)
        << c.line->msg << " / " << c.filter << " / '" << c.search << "'";
  }
}

TEST(HostOnly, KeepsTheHost) {
  // Scheme, port and path go; text without a scheme comes back as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.quibo.example/v1", "api.quibo.example"},
      {"http://127.0.0.1:8080/", "127.0.0.1"},
      {"https://host:8443", "host"},
      {"plain.example", "plain.example"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(hostOnly(url), want) << url;
}

TEST(ConsoleWrapChars, FollowsTheScrollerWidth) {
  // Widths under 80 give 60, then 80 itself drops to 20, so the result does not grow steadily.
  // From 1000 to 1920 the count rises by 135, about one per 6.8 pixels; at that rate 80 would fall
  // below zero, so 20 acts as a floor.
  const std::pair<int, int> cases[] = {{-1, 60}, {0, 60}, {79, 60}, {80, 20}, {400, 21},
                                       {1000, 109}, {1920, 244}};
  for (const auto& [width, want] : cases) EXPECT_EQ(consoleWrapChars(width), want) << width;
}

}  // namespace
}  // namespace quibo::gui
