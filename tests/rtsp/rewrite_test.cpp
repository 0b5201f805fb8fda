#include "rtsp/rewrite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session_fixture.h"

namespace quibo::rtsp {
namespace {

// The rewritten text, or "<input>" when the function handed back the input itself.
std::string Out(const std::optional<Bytes>& r) {
  return r ? std::string(AsText(*r)) : std::string("<input>");
}

TEST(RewriteClientPort, Table) {
  struct Case {
    std::string in;
    std::uint16_t from, to;
    std::string want;
  } cases[] = {
      {"Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 5000, 11500,
       "Transport: RTP/AVP;unicast;client_port=11500-11501\r\n"},
      {"Transport: RTP/AVP;unicast;client_port=5000;mode=play\r\n", 5000, 11500,
       "Transport: RTP/AVP;unicast;client_port=11500;mode=play\r\n"},
      {"Transport: RTP/AVP;unicast;CLIENT_PORT=5000;x\r\n", 5000, 11500,
       "Transport: RTP/AVP;unicast;client_port=11500;x\r\n"},
      {"Transport: RTP/AVP;Client_Port=5000-5001\r\n", 5000, 11500,
       "Transport: RTP/AVP;client_port=11500-11501\r\n"},
      {"client_port=5000", 5000, 11500, "client_port=11500"},
      {"Transport: RTP/AVP;client_port=50000-50001\r\n", 5000, 11500, "<input>"},
      {"Transport: RTP/AVP;client_port=500-501\r\n", 5000, 11500, "<input>"},
      {"Transport: RTP/AVP;client_port=6000-6001\r\n", 5000, 11500, "<input>"},
      {"Transport: RTP/AVP/TCP;interleaved=0-1\r\n", 5000, 11500, "<input>"},
      {"", 5000, 11500, "<input>"},
      {"client_port=", 5000, 11500, "<input>"},
      // A pair whose second number is not old + 1 keeps it; the first number is a single.
      {"client_port=5000-6001;", 5000, 11500, "client_port=11500-6001;"},
      // 5000-50012 names RTCP port 50012, not 5001 followed by a digit.
      {"client_port=5000-50012;", 5000, 11500, "client_port=11500-50012;"},
      // Numbers match by value.
      {"client_port=05000-05001;", 5000, 11500, "client_port=11500-11501;"},
      // 16-bit arithmetic on both sides.
      {"client_port=65535-0;", 65535, 11500, "client_port=11500-11501;"},
      {"client_port=5000-5001;", 5000, 65535, "client_port=65535-0;"},
      // Every occurrence, also inside one line and across messages.
      {"a;client_port=5000-5001,b;client_port=5000\r\n\r\nclient_port=5000-5001\r\n", 5000, 7000,
       "a;client_port=7000-7001,b;client_port=7000\r\n\r\nclient_port=7000-7001\r\n"},
      {"client_port=client_port=5000-5001", 5000, 7000, "client_port=client_port=7000-7001"},
      // server_port is never touched.
      {"client_port=5000-5001;server_port=5000-5001", 5000, 7000,
       "client_port=7000-7001;server_port=5000-5001"},
      // Same old and new: nothing changes.
      {"client_port=5000-5001", 5000, 5000, "<input>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Out(RewriteClientPort(AsBytes(c.in), c.from, c.to)), c.want) << c.in;
  }
}

TEST(RewriteClientPort, BinaryAroundAndSplitParameter) {
  const std::string head("$\x00\x00\x10\x80\x60\x00\x01", 8);
  const std::string tail("\xff\x00", 2);
  const std::string in = head + "client_port=5000-5001" + tail;
  const std::string want = head + "client_port=9000-9001" + tail;
  EXPECT_EQ(Out(RewriteClientPort(AsBytes(in), 5000, 9000)), want);

  // A parameter split across two reads is left as it is in both.
  EXPECT_EQ(Out(RewriteClientPort(AsBytes("Transport: RTP/AVP;client_po"), 5000, 9000)), "<input>");
  EXPECT_EQ(Out(RewriteClientPort(AsBytes("rt=5000-5001\r\n"), 5000, 9000)), "<input>");
}

TEST(RewriteRequestURL, Table) {
  struct Case {
    std::string in, upstream, want;
  } cases[] = {
      {"DESCRIBE rtsp://127.0.0.1:5554/live RTSP/1.0\r\nCSeq: 2\r\n\r\n", "192.168.1.10:554",
       "DESCRIBE rtsp://192.168.1.10:554/live RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
      {"OPTIONS rtsp://127.0.0.1:5554 RTSP/1.0\r\n", "192.168.1.10:554",
       "OPTIONS rtsp://192.168.1.10:554 RTSP/1.0\r\n"},
      {"DESCRIBE rtsp://admin:secret@127.0.0.1:5554/live RTSP/1.0\r\n", "cam.local:554",
       "DESCRIBE rtsp://cam.local:554/live RTSP/1.0\r\n"},
      {"SETUP rtsp://[::1]:8554/live/trackID=0 RTSP/1.0\r\n", "10.0.0.2:554",
       "SETUP rtsp://10.0.0.2:554/live/trackID=0 RTSP/1.0\r\n"},
      // IPv6 upstreams keep their brackets.
      {"PLAY rtsp://127.0.0.1:5554/live RTSP/1.0\r\n", "[fe80::1]:8554",
       "PLAY rtsp://[fe80::1]:8554/live RTSP/1.0\r\n"},
      {"PLAY rtsp://127.0.0.1:5554/live RTSP/1.0\r\n", "[::1]:", "PLAY rtsp://[::1]/live RTSP/1.0\r\n"},
      {"PLAY rtsp://127.0.0.1:5554/live RTSP/1.0\r\n", "fe80::1",
       "PLAY rtsp://[fe80::1]/live RTSP/1.0\r\n"},
      // Without a port, or not splittable: the text as given.
      {"PLAY rtsp://h:1/live RTSP/1.0\r\n", "camera", "PLAY rtsp://camera/live RTSP/1.0\r\n"},
      {"PLAY rtsp://h:1/live RTSP/1.0\r\n", "camera:", "PLAY rtsp://camera/live RTSP/1.0\r\n"},
      {"PLAY rtsp://h:1/live RTSP/1.0\r\n", "[bad", "PLAY rtsp://[bad/live RTSP/1.0\r\n"},
      // Every URL of the chunk, including the body's.
      {"ANNOUNCE rtsp://a:1/x RTSP/1.0\r\n\r\na=control:rtsp://a:1/x/trackID=1\r\n", "c:2",
       "ANNOUNCE rtsp://c:2/x RTSP/1.0\r\n\r\na=control:rtsp://c:2/x/trackID=1\r\n"},
      // The scheme is case-sensitive.
      {"PLAY RTSP://h:1/live RTSP/1.0\r\n", "c:2", "<input>"},
      {"no url here", "c:2", "<input>"},
      // An authority running to the end of the chunk undoes every replacement.
      {"PLAY rtsp://a:1/x RTSP/1.0\r\nContent-Base: rtsp://a:1", "c:2", "<input>"},
      {"rtsp://", "c:2", "<input>"},
      // Already pointing at the upstream: the input itself.
      {"PLAY rtsp://c:2/x RTSP/1.0\r\n", "c:2", "<input>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Out(RewriteRequestURL(AsBytes(c.in), c.upstream)), c.want)
        << c.in << " -> " << c.upstream;
  }
}

// Real exchanges: requests rewritten towards the camera, the SETUP's client port swapped to a
// relay pair and back in the reply, and nothing else touched.
TEST(Rewrite, RecordedSessions) {
  for (const char* name : testing::kSessionFiles) {
    SCOPED_TRACE(name);
    std::string err;
    testing::Session s = testing::LoadSession(name, &err);
    ASSERT_TRUE(err.empty()) << err;
    const std::string proxy = s.meta.at("proxy");
    const std::string camera = s.meta.at("camera");
    const std::vector<std::string> pairs = s.MetaList("client_ports");
    const std::uint16_t gcs =
        pairs.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(pairs[0].substr(0, pairs[0].find('-'))));
    const std::uint16_t relay = 40000;

    int urlRewrites = 0, portRewrites = 0, portRewritesBack = 0;
    for (const testing::Read& r : s.reads) {
      const std::string in(AsText(r.data));
      if (r.towardCamera) {
        std::optional<Bytes> u = RewriteRequestURL(r.data, camera);
        ASSERT_TRUE(u.has_value()) << in;  // every ffprobe request names the proxy
        std::string out(AsText(*u));
        EXPECT_EQ(out.find(proxy), std::string::npos);
        ++urlRewrites;
        // Pointing it back restores the recorded bytes.
        EXPECT_EQ(Out(RewriteRequestURL(*u, proxy)), in);

        std::optional<Bytes> p = RewriteClientPort(r.data, gcs, relay);
        if (in.find("client_port=") != std::string::npos) {
          ASSERT_TRUE(p.has_value()) << in;
          EXPECT_NE(Out(p).find("client_port=40000-40001"), std::string::npos);
          EXPECT_EQ(Out(RewriteClientPort(*p, relay, gcs)), in);
          ++portRewrites;
        } else {
          EXPECT_FALSE(p.has_value()) << in;
        }
      } else {
        // The camera's reply repeats the ground station's pair; a reply carrying the relay
        // pair maps back to it, with the camera's server ports kept.
        EXPECT_FALSE(RewriteClientPort(r.data, relay, gcs).has_value());
        if (in.find("client_port=") != std::string::npos) {
          std::optional<Bytes> toRelay = RewriteClientPort(r.data, gcs, relay);
          ASSERT_TRUE(toRelay.has_value());
          EXPECT_EQ(Out(RewriteClientPort(*toRelay, relay, gcs)), in);
          for (const std::string& sp : s.MetaList("server_ports")) {
            EXPECT_NE(Out(toRelay).find("server_port=" + sp), std::string::npos);
          }
          ++portRewritesBack;
        }
        // The camera's replies carry URLs only as Content-Base, ending in a slash.
        if (in.find("rtsp://") == std::string::npos) {
          EXPECT_FALSE(RewriteRequestURL(r.data, camera).has_value());
        }
      }
    }
    EXPECT_EQ(urlRewrites, static_cast<int>(s.MetaList("methods").size()));
    EXPECT_EQ(portRewrites, static_cast<int>(pairs.size()));
    EXPECT_EQ(portRewritesBack, static_cast<int>(pairs.size()));
  }
}

}  // namespace
}  // namespace quibo::rtsp
