#include "rtsp/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "rtsp/detect.h"
#include "session_fixture.h"

namespace quibo::rtsp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

FeedResult FeedText(Parser& p, std::string_view s) { return p.Feed(AsBytes(s)); }

TEST(Parser, PortsOfOneLine) {
  struct Case {
    const char* line;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"Transport: RTP/AVP;unicast;client_port=5000-5001", {5000}},
      {"Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971", {5000, 6970}},
      {"Transport: RTP/AVP;server_port=6970-6971;client_port=5000-5001", {5000, 6970}},
      {"Transport: RTP/AVP;CLIENT_PORT=5000;Server_Port=6970", {5000, 6970}},
      {"Transport: RTP/AVP;client_port=5000", {5000}},
      {"Transport: RTP/AVP;client_port=5000,RTP/AVP/TCP", {5000}},
      {"Transport: RTP/AVP;client_port=5000 ", {5000}},
      {"Transport: RTP/AVP;client_port=0", {0}},
      {"Transport: RTP/AVP;client_port=65535-0", {65535}},
      {"Transport: RTP/AVP;client_port=005000-005001", {5000}},
      {"Transport: RTP/AVP;client_port=70000-70001", {}},
      {"Transport: RTP/AVP;client_port=65536", {}},
      {"Transport: RTP/AVP;client_port=99999999999999999999", {}},
      {"Transport: RTP/AVP;client_port=+5000", {}},
      {"Transport: RTP/AVP;client_port=-5000", {}},
      {"Transport: RTP/AVP;client_port=", {}},
      {"Transport: RTP/AVP;client_port=5000x-5001", {}},
      {"Transport: RTP/AVP;client_port=50 00", {50}},
      // Only the first occurrence of each parameter counts.
      {"Transport: client_port=abc;client_port=5000", {}},
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", {}},
  };
  for (const Case& c : cases) {
    Parser p = NewParser();
    FeedResult r = FeedText(p, std::string(c.line) + "\r\n");
    EXPECT_THAT(r.Lines, ElementsAre(c.line));
    EXPECT_THAT(r.Ports, ElementsAreArray(c.want)) << c.line;
  }
}

TEST(Parser, KeepsIncompleteLineForNextFeed) {
  Parser p = NewParser();
  FeedResult a = FeedText(p, "SETUP rtsp://cam/live RTSP/1.0\r\nTransport: RTP/AVP;client_po");
  EXPECT_THAT(a.Lines, ElementsAre("SETUP rtsp://cam/live RTSP/1.0"));
  EXPECT_THAT(a.Ports, IsEmpty());
  EXPECT_EQ(p.Pending(), std::string("Transport: RTP/AVP;client_po").size());

  FeedResult b = FeedText(p, "rt=5000-5001\r");
  EXPECT_THAT(b.Lines, IsEmpty());
  FeedResult c = FeedText(p, "\nCSeq: 3\r\n\r\n");
  EXPECT_THAT(c.Lines, ElementsAre("Transport: RTP/AVP;client_port=5000-5001", "CSeq: 3", ""));
  EXPECT_THAT(c.Ports, ElementsAre(5000));
  EXPECT_EQ(p.Pending(), 0u);
}

TEST(Parser, BareLineFeedAndSingleCarriageReturn) {
  Parser p = NewParser();
  FeedResult r = FeedText(p, "a\nb\r\r\nc\r");
  EXPECT_THAT(r.Lines, ElementsAre("a", "b\r"));
  EXPECT_EQ(p.Pending(), 2u);
}

// A peer that never sends a line feed must not grow the parser without end: past the cap the
// partial line is dropped and counted, and splitting resumes after the next line feed.
TEST(Parser, CapsUnterminatedLine) {
  Parser p = NewParser();
  const std::string junk(4096, 'x');
  for (std::size_t i = 0; i < MaxLineBytes / junk.size(); ++i) {
    EXPECT_THAT(FeedText(p, junk).Lines, IsEmpty());
    EXPECT_LE(p.Pending(), MaxLineBytes);
  }
  EXPECT_EQ(p.DroppedLines(), 0u);  // exactly the cap: still kept
  EXPECT_EQ(p.Pending(), MaxLineBytes);

  EXPECT_THAT(FeedText(p, "y").Lines, IsEmpty());
  EXPECT_EQ(p.DroppedLines(), 1u);
  EXPECT_EQ(p.Pending(), 0u);
  for (int i = 0; i < 100; ++i) FeedText(p, junk);  // still inside the dropped line
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_EQ(p.DroppedLines(), 1u);

  FeedResult r = FeedText(p, "tail of junk\r\nTransport: RTP/AVP;client_port=5000-5001\r\npart");
  EXPECT_THAT(r.Lines, ElementsAre("Transport: RTP/AVP;client_port=5000-5001"));
  EXPECT_THAT(r.Ports, ElementsAre(5000));
  EXPECT_EQ(p.Pending(), 4u);
}

TEST(Parser, LineLongerThanCapInOneChunkIsDropped) {
  Parser p = NewParser();
  std::string chunk = "OPTIONS * RTSP/1.0\r\n" + std::string(MaxLineBytes + 1, 'z') +
                      "\r\nCSeq: 1\r\n" + std::string(MaxLineBytes - 1, 'k') + "\r\n";
  FeedResult r = FeedText(p, chunk);
  ASSERT_EQ(r.Lines.size(), 3u);
  EXPECT_EQ(r.Lines[0], "OPTIONS * RTSP/1.0");
  EXPECT_EQ(r.Lines[1], "CSeq: 1");
  EXPECT_EQ(r.Lines[2].size(), MaxLineBytes - 1);  // with its CR the line is at the cap
  EXPECT_EQ(p.DroppedLines(), 1u);
}

// The lines and ports of a recorded session do not depend on where the reads split it.
TEST(Parser, RecordedSessions) {
  for (const char* name : testing::kSessionFiles) {
    SCOPED_TRACE(name);
    std::string err;
    testing::Session s = testing::LoadSession(name, &err);
    ASSERT_TRUE(err.empty()) << err;

    Parser p = NewParser();
    std::vector<std::string> lines;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> methods;
    for (const testing::Read& r : s.reads) {
      if (!r.towardCamera) continue;
      FeedResult f = p.Feed(r.data);
      for (const std::string& l : f.Lines) {
        if (StartsWithMethod(l)) methods.push_back(l.substr(0, l.find(' ')));
        lines.push_back(l);
      }
      ports.insert(ports.end(), f.Ports.begin(), f.Ports.end());
    }
    EXPECT_EQ(p.Pending(), 0u);  // ffprobe's requests end with their blank line
    EXPECT_THAT(methods, ElementsAreArray(s.MetaList("methods")));

    std::vector<std::uint16_t> want;
    for (const std::string& pair : s.MetaList("client_ports")) {
      want.push_back(static_cast<std::uint16_t>(std::stoul(pair.substr(0, pair.find('-')))));
    }
    EXPECT_THAT(ports, ElementsAreArray(want));

    int setups = 0;
    for (const std::string& l : lines) setups += IsSetupRequest(l) ? 1 : 0;
    EXPECT_EQ(setups, 1);

    // The same bytes cut into pieces of every small size.
    const Bytes all = s.Joined(true);
    for (std::size_t step = 1; step <= 17; ++step) {
      Parser q = NewParser();
      std::vector<std::string> got;
      std::vector<std::uint16_t> gotPorts;
      for (std::size_t i = 0; i < all.size(); i += step) {
        FeedResult f = q.Feed(ByteView(all).subspan(i, std::min(step, all.size() - i)));
        got.insert(got.end(), f.Lines.begin(), f.Lines.end());
        gotPorts.insert(gotPorts.end(), f.Ports.begin(), f.Ports.end());
      }
      EXPECT_EQ(got, lines) << "step " << step;
      EXPECT_EQ(gotPorts, ports) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace quibo::rtsp
