/*
 * Feeds raw text to a MessageReader, with no socket, and checks what readResponse makes of it. A
 * good answer yields its headers under lower-case names; a wrong status or an overlong line yields
 * an error with an exact text.
 */
#include <gtest/gtest.h>

#include "videofeed/videofeed.h"

namespace quibo::videofeed {
namespace {

TEST(ReadResponse, StatusCodeMustBe200) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"RTSP/1.0 200 OK", true},
      {"RTSP/1.0 200", true},
      {"RTSP/1.0 503 Busy (retry in 200 ms)", false},  // "200" in the text is no success
      {"RTSP/1.0 2000 OK", false},
      {"RTSP/1.0 454 Session Not Found", false},
      {"HTTP/1.1 200 OK", false},
      {"200 OK", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rtsp::MessageReader r(false);
    r.Append(std::string(c.line) + "\r\nCSeq: 1\r\n\r\n");
    auto got = readResponse(r);
    // The result has two layers: the outer one tells success from error, and the inner one must
    // hold a value before the headers are read.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), std::string("non-200 RTSP response: \"") + c.line + "\"");
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((**got).at("cseq"), "1");
    }
  }
}

TEST(ReadResponse, ABodyLeavesTheReaderAtTheNextAnswer) {
  rtsp::MessageReader r(false);
  // Both answers are in the buffer at once. If the 174 body bytes were not consumed, the second
  // call would take them for a status line.
  r.Append("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 174\r\n\r\n" + std::string(174, 's') +
           "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12345678;timeout=60\r\n\r\n");
  auto a = readResponse(r);
  ASSERT_TRUE(a.has_value() && a->has_value());
  auto b = readResponse(r);
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((**b).at("cseq"), "3");
  EXPECT_EQ((**b).at("session"), "12345678;timeout=60");
}

TEST(ReadResponse, BoundsAreReadErrors) {
  rtsp::MessageReader r(false);
  // No line end ever comes, so the limit must apply to an unfinished line too.
  r.Append(std::string(9000, 'x'));
  auto a = readResponse(r);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "read status: line longer than 8192 bytes");
  rtsp::MessageReader h(false);
  h.Append("RTSP/1.0 200 OK\r\nX: " + std::string(9000, 'y'));
  auto b = readResponse(h);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "read header: line longer than 8192 bytes");
}

}  // namespace
}  // namespace quibo::videofeed
