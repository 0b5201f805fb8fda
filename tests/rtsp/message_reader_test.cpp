#include "rtsp/message_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quibo::rtsp {
namespace {

// One numbered header line, "Hn: v".
std::string header(int n) {
  std::string line = "H";
  line += std::to_string(n);
  line += ": v\r\n";
  return line;
}

// Every head the reader gives for the bytes, fed in chunks of step bytes.
std::vector<MessageHead> ReadAll(MessageReader& r, const std::string& bytes, std::size_t step) {
  std::vector<MessageHead> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    r.Append(std::string_view(bytes).substr(i, step));
    for (;;) {
      auto h = r.Next();
      EXPECT_TRUE(h.has_value()) << h.error().Message();
      if (!h || !*h) break;
      out.push_back(**h);
    }
  }
  return out;
}

TEST(MessageReader, HeadsBodiesAndInterleavedFramesInAnyChunking) {
  const std::string body(174, 'v');
  const std::string bytes = std::string("$\x01\x00\x05", 4) + "RTCP!" +
                            "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 174\r\n\r\n" +
                            body + std::string("$\x00\x01\x00", 4) + std::string(256, 'r') +
                            "PLAY rtsp://h/x RTSP/1.0\r\n cseq :  2 \r\nSession: 0xab\r\nX\r\n"
                            ":odd\r\nSession: 0xcd\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, bytes.size()}) {
    SCOPED_TRACE(step);
    MessageReader r(true);
    const auto heads = ReadAll(r, bytes, step);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].StartLine, "OPTIONS rtsp://h/x RTSP/1.0");
    EXPECT_EQ(heads[0].BodyLength, 174u);
    EXPECT_EQ(heads[1].StartLine, "PLAY rtsp://h/x RTSP/1.0");
    EXPECT_EQ(heads[1].Header("cseq"), "2");
    EXPECT_EQ(heads[1].Header("session"), "0xcd");  // the later one wins
    EXPECT_EQ(heads[1].Headers.size(), 2u);         // "X" and ":odd" are no headers
    EXPECT_EQ(r.SkippedFrames(), 2u);
    EXPECT_EQ(r.SkippedBodyBytes(), 174u);
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(MessageReader, WithoutInterleavingADollarStartsALine) {
  MessageReader r(false);
  r.Append("$ RTSP/1.0 200 OK\r\n\r\n");
  auto h = r.Next();
  ASSERT_TRUE(h.has_value() && h->has_value());
  EXPECT_EQ((*h)->StartLine, "$ RTSP/1.0 200 OK");
}

TEST(MessageReader, BoundsEndTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    const ErrorSentinel* want;
  } cases[] = {
      {"no line feed", std::string(8193, 'a'), &ErrLineTooLong},
      {"long line with its feed", std::string(9000, 'a') + "\n", &ErrLineTooLong},
      {"long header", "OPTIONS * RTSP/1.0\r\nX: " + std::string(8200, 'b') + "\r\n", &ErrLineTooLong},
      {"many headers", [] {
         std::string s = "OPTIONS * RTSP/1.0\r\n";
         for (int i = 0; i < 65; ++i) s += header(i);
         return s;
       }(), &ErrTooManyHeaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader r(true);
    Result<std::optional<MessageHead>> got = std::optional<MessageHead>();
    for (std::size_t i = 0; i < c.bytes.size() && got.has_value(); i += 512) {
      r.Append(std::string_view(c.bytes).substr(i, 512));
      got = r.Next();
      EXPECT_LE(r.Buffered(), MaxMessageLineBytes + 512);
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
  }
  // 64 headers and a line of exactly 8192 bytes are fine.
  MessageReader ok(true);
  std::string s = "OPTIONS * RTSP/1.0\r\n";
  for (int i = 0; i < 63; ++i) s += header(i);
  s += "L: " + std::string(8192 - 3, 'c') + "\n\r\n";
  ok.Append(s);
  auto h = ok.Next();
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->Headers.size(), 64u);
}

TEST(MessageReader, AHugeBodyIsSkippedWithoutBeingHeld) {
  MessageReader r(false);
  r.Append("RTSP/1.0 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
  auto h = r.Next();
  ASSERT_TRUE(h.has_value() && h->has_value());
  const std::string chunk(65536, 'z');
  for (int i = 0; i < 20; ++i) {
    r.Append(chunk);
    auto n = r.Next();
    ASSERT_TRUE(n.has_value() && !n->has_value());
    EXPECT_EQ(r.Buffered(), 0u);
  }
  EXPECT_EQ(r.SkippedBodyBytes(), 20u * 65536);
}

TEST(MessageReader, ContentLengthTable) {
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {{"174", 174}, {"abc", 0}, {"-5", 0}, {"", 0}, {" 12 ", 12}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    MessageReader r(false);
    r.Append(std::string("RTSP/1.0 200 OK\r\nContent-Length:") + c.value + "\r\n\r\n");
    auto h = r.Next();
    ASSERT_TRUE(h.has_value() && h->has_value());
    EXPECT_EQ((*h)->BodyLength, c.want) << c.value;
  }
}

}  // namespace
}  // namespace quibo::rtsp
