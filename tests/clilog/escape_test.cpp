/*
 * Checks that one log call yields one line of output, whatever bytes its text holds. Control bytes
 * come out as visible escapes, one trailing newline is dropped and UTF-8 passes unchanged, both
 * for a plain message and for text that arrives as a format argument.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "clilog/clilog.h"

namespace quibo::clilog {
namespace {

TEST(LogEscape, ControlBytesInsideAMessageAreWrittenAsEscapes) {
  struct Case {
    std::string msg;
    std::string want;
  };
  // The NUL case gives its length, 8, because a string built from the bare literal would end at
  // the NUL.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\ninside", "crlf\\r\\ninside"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"bell\a esc\x1b[31m del\x7f", "bell\\x07 esc\\x1b[31m del\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\xa2 ok", "caf\xc3\xa9 \xe2\x80\xa2 ok"},  // UTF-8 stays
      {"trailing newline is dropped\n", "trailing newline is dropped"},
      {"only the last one\n\n", "only the last one\\n"},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    Log(c.msg);
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0], c.want) << c.want;
  }
}

TEST(LogEscape, AnOutsideTextCannotForgeASecondLine) {
  // A server's error body that tries to look like a line of the logger's own.
  const std::string body =
      "bad gateway\n2026/01/02 15:04:05.123456 [auth] device authorized \xc2\xb7 evil@example.com\r\n";
  std::string stream;
  Output prev = SetOutput([&stream](std::string_view line) {
    stream.append(line);
    stream += '\n';
  });
  Logf("[cfg] profile request failed: %v", body);
  SetOutput(std::move(prev));

  // The lambda adds one newline per call, so a count of 1 proves both a single call and no raw
  // newline inside the line.
  EXPECT_EQ(std::count(stream.begin(), stream.end(), '\n'), 1) << stream;
  EXPECT_EQ(stream.find('\r'), std::string::npos);
  EXPECT_NE(stream.find("[cfg] profile request failed: bad gateway\\n2026/01/02 15:04:05.123456 "
                        "[auth] device authorized"),
            std::string::npos)
      << stream;
}

}  // namespace
}  // namespace quibo::clilog
