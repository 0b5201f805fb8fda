// The test camera's RTSP server against a scripted client: answers, transports, replacement,
// and the hardening of reading (interleaved frames, bodies, bounds) and accepting.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QUdpSocket>

#include "clilog/clilog.h"
#include "rtsp_client_util.h"
#include "simulator/rtsp_request.h"
#include "support/engine_test_util.h"
#include "support/udp_peer.h"

namespace quibo::simulator {
namespace {

using testing::CameraRun;
using testing::ScriptClient;
using testsupport::WaitUntil;

// Each header in extra must bring its own CRLF, because the one added last is the empty line that
// ends the request.
std::string Req(const std::string& method, const std::string& url, int cseq,
                const std::string& extra = "") {
  return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// Members are built in order, so log_ captures before the camera starts and is still there when
// cam_ stops it.
class CameraServer : public ::testing::Test {
 protected:
  // Port 0 means that the camera did not come up, and its error text then explains the failure.
  void SetUp() override { ASSERT_NE(cam_.Port(), 0) << cam_.run().Err(); }
  std::string url() const { return "rtsp://" + cam_.HostPort() + "/stream"; }

  clilog::CaptureSink log_;
  CameraRun cam_;
};

// Walks one session from OPTIONS to TEARDOWN and checks that the answers agree with the packets:
// the announced server port must be the sender's port, and the session id must be the SSRC.
TEST_F(CameraServer, AnswersTheWholeUDPExchangeAndStreams) {
  ScriptClient c;
  ASSERT_TRUE(c.Connect(cam_.Port()));
  // Opened before SETUP, because its port number goes into the Transport header.
  testsupport::UDPPeer rtp;
  c.Send(Req("OPTIONS", url(), 1));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->StartLine, "RTSP/1.0 200 OK");
  EXPECT_EQ(a->Header("cseq"), "1");
  EXPECT_EQ(a->Header("public"), "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN");
  c.Send(Req("DESCRIBE", url(), 2, "Accept: application/sdp\r\n"));
  a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("content-type"), "application/sdp");
  EXPECT_EQ(a->BodyLength, 174u);
  const std::string tp = std::to_string(rtp.Port()) + "-" + std::to_string(rtp.Port() + 1);
  c.Send(Req("SETUP", url() + "/streamid=0", 3, "Transport: RTP/AVP;unicast;client_port=" + tp + "\r\n"));
  a = c.Read();
  ASSERT_TRUE(a);
  const std::string transport = a->Header("transport");
  // rfind with position 0 tests for a prefix. The server port is not known in advance, so the
  // comparison stops in front of it.
  EXPECT_EQ(transport.rfind("RTP/AVP;unicast;client_port=" + tp + ";server_port=", 0), 0u) << transport;
  const std::string session = a->Header("session");
  // "0x" and eight hex digits, the 32 bits of the SSRC.
  ASSERT_EQ(session.size(), 10u);
  EXPECT_EQ(session.substr(0, 2), "0x");
  // Nothing flows before PLAY.
  WaitUntil([&] { return !rtp.Got().empty(); }, 200);
  // The wait above is expected to run out: it gives a stray packet 200 ms to show up.
  EXPECT_TRUE(rtp.Got().empty());
  c.Send(Req("PLAY", url(), 4, "Session: " + session + "\r\n"));
  a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("session"), session);
  EXPECT_EQ(a->Header("range"), "npt=0.000-");
  // A new session starts at sequence 0 and timestamp 0.
  EXPECT_EQ(a->Header("rtp-info"), "url=" + url() + ";seq=0;rtptime=0");
  ASSERT_TRUE(WaitUntil([&] { return rtp.Got().size() >= 50; })) << rtp.Got().size();
  // The RTP comes from the announced server port, with the session's SSRC, numbers in a row.
  const auto sp = transport.substr(transport.find("server_port=") + 12);
  EXPECT_EQ(std::to_string(rtp.Got()[0].fromPort), sp.substr(0, sp.find('-')));
  const std::uint32_t ssrc = static_cast<std::uint32_t>(std::stoul(session.substr(2), nullptr, 16));
  for (std::size_t i = 0; i < 50; ++i) {
    const Bytes& p = rtp.Got()[i].bytes;
    ASSERT_GE(p.size(), 13u);
    EXPECT_EQ(GetU32(p.data() + 8), ssrc);
    // The first packet has no predecessor. The cast makes 0 the successor of 65535.
    if (i > 0) {
      EXPECT_EQ(GetU16(p.data() + 2), static_cast<std::uint16_t>(GetU16(rtp.Got()[i - 1].bytes.data() + 2) + 1));
    }
  }
  c.Send(Req("TEARDOWN", url(), 5, "Session: " + session + "\r\n"));
  a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("session"), session);
  // The server answers TEARDOWN first and then closes the connection itself; the log line below is
  // its normal end of a session.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return testsupport::Logged(log_, "simulator/rtsp: handle TEARDOWN: EOF"); }));
}

TEST_F(CameraServer, InterleavedWhenAskedOrWhenTheTransportIsNotUDP) {
  // The second header asks for UDP, but its port has neither "-" nor ";" behind it.
  // parseClientRTPPort finds no port there, and the server falls back to interleaving.
  for (const char* t : {"RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP;unicast;client_port=5000"}) {
    SCOPED_TRACE(t);
    ScriptClient c;
    ASSERT_TRUE(c.Connect(cam_.Port()));
    c.Send(Req("SETUP", url() + "/streamid=0", 1, std::string("Transport: ") + t + "\r\n"));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Header("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    c.Send(Req("PLAY", url(), 2));
    ASSERT_TRUE(c.Read());
    // The PLAY answer was read before, since Frames() would drop a head that it came across.
    ASSERT_TRUE(WaitUntil([&] { return c.Frames() >= 30; })) << c.Frames();
  }
}

// Raw() can be compared as a whole because there is no PLAY, so no media mixes with the answers,
// and the two answers are far below its 4096-byte limit per read.
TEST_F(CameraServer, ExactAnswerBytes) {
  ScriptClient c;
  ASSERT_TRUE(c.Connect(cam_.Port()));
  c.Send("GET_PARAMETER " + url() + " RTSP/1.0\r\n\r\n");  // no CSeq: answered with an empty one
  ASSERT_TRUE(c.Read());
  c.Send(Req("DESCRIBE", url(), 9));
  ASSERT_TRUE(c.Read());
  EXPECT_EQ(c.Raw(), "RTSP/1.0 501 Not Implemented\r\nCSeq: \r\n\r\n"
                     "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Type: application/sdp\r\n"
                     "Content-Length: 174\r\n\r\n" + sdp());
}

// GStreamer sends its receiver reports on the RTSP connection when RTP runs over TCP, and a
// client may send a body; both stand before the next request and must not end the session.
TEST_F(CameraServer, InterleavedFramesAndBodiesBetweenRequestsAreSkipped) {
  ScriptClient c;
  ASSERT_TRUE(c.Connect(cam_.Port()));
  // The length 4 is given because the string contains a zero byte, which would otherwise end it.
  // The header reads: "$", channel 1, length 0x0020 = 32, the size of the filler added next.
  std::string rr("$\x01\x00\x20", 4);
  rr += std::string(0x20, '\x81');
  // The body looks like header lines on purpose. If it were not skipped, "param: value" would be
  // taken for a request line and end the session.
  const std::string body = "param: value\r\nother: x\r\n";
  // Everything goes out in one write, so the reader has to find each boundary by the declared
  // lengths, not by the arrival of data.
  c.Send(rr + Req("SET_PARAMETER", url(), 1, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         body + rr + rr + Req("OPTIONS", url(), 2));
  auto a = c.Read();
  ASSERT_TRUE(a) << c.Raw();
  EXPECT_EQ(a->StartLine, "RTSP/1.0 501 Not Implemented");
  a = c.Read();
  ASSERT_TRUE(a) << c.Raw();
  EXPECT_EQ(a->StartLine, "RTSP/1.0 200 OK");
  EXPECT_EQ(a->Header("cseq"), "2");
  EXPECT_EQ(c.Socket().state(), QAbstractSocket::ConnectedState);
  // A reading error would be logged with "read req", even if both answers had come through.
  for (const auto& m : log_.Messages()) EXPECT_EQ(m.find("read req"), std::string::npos) << m;
}

// An unknown method is answered with 501 and the session goes on; a line that cannot be split into
// its parts ends it with no bytes sent.
TEST_F(CameraServer, ABadRequestLineEndsTheSessionWithoutAnswer) {
  ScriptClient c;
  ASSERT_TRUE(c.Connect(cam_.Port()));
  c.Send("PLAY\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.Raw().empty()) << c.Raw();
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::Logged(log_, "simulator/rtsp: read req: malformed request line: \"PLAY\"");
  }));
}

TEST_F(CameraServer, APeerThatNeverSendsALineFeedIsCutOff) {
  ScriptClient c;
  ASSERT_TRUE(c.Connect(cam_.Port()));
  const std::string junk(4096, 'A');
  // Up to 4 * 4096 = 16384 bytes, twice the limit of 8192 for a line. Sending stops early once the
  // client sees the connection closed.
  for (int i = 0; i < 4 && c.Socket().state() == QAbstractSocket::ConnectedState; ++i) c.Send(junk);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::Logged(log_, "simulator/rtsp: read req: line longer than 8192 bytes");
  }));
}

// The server keeps one client at a time. The new one must not inherit the playing state of the old
// one: it gets frames after its own PLAY.
TEST_F(CameraServer, ANewClientReplacesTheOld) {
  ScriptClient a, b;
  ASSERT_TRUE(a.Connect(cam_.Port()));
  a.Send(Req("SETUP", url(), 1, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n") + Req("PLAY", url(), 2));
  // SETUP and PLAY went out together, so two answers have to be read.
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(a.Read());
  // The old client must be streaming before the new one connects, or the replacement would not be
  // tested under way.
  ASSERT_TRUE(WaitUntil([&] { return a.Frames() > 0; }));
  ASSERT_TRUE(b.Connect(cam_.Port()));
  EXPECT_TRUE(a.WaitClosed());
  b.Send(Req("SETUP", url(), 1, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"));
  ASSERT_TRUE(b.Read());
  WaitUntil([&] { return b.Frames() > 0; }, 200);
  // The wait above is meant to run out, which is why its result is not used.
  EXPECT_EQ(b.Frames(), 0u);  // not before its own PLAY
  b.Send(Req("PLAY", url(), 2));
  ASSERT_TRUE(b.Read());
  EXPECT_TRUE(WaitUntil([&] { return b.Frames() >= 10; }));
}

// Units that the client does not take must be dropped and counted, not queued without end.
TEST(CameraBacklog, AClientThatStopsReadingLosesUnitsNotMemory) {
  clilog::CaptureSink log;
  CameraRun cam(std::chrono::nanoseconds(0));  // as fast as the loop goes
  ASSERT_NE(cam.Port(), 0);
  ScriptClient c;
  // Calls to Read() or Frames() would empty this buffer again, so the test watches the camera's
  // status and never pumps the client.
  c.Socket().setReadBufferSize(4096);  // Qt stops taking from the kernel: the buffers fill
  ASSERT_TRUE(c.Connect(cam.Port()));
  const std::string url = "rtsp://" + cam.HostPort() + "/stream";
  c.Send(Req("SETUP", url, 1, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n") + Req("PLAY", url, 2));
  // The kernel's buffers on both sides have to fill before anything is dropped, hence the long
  // limit of 60 seconds.
  ASSERT_TRUE(WaitUntil([&] { return cam.Status().backlogDrops > 0; }, 60000))
      << "sent " << cam.Status().nalsSent << " units";
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& m : log.Messages()) {
      // Tests the start of the message, since the number of dropped units varies.
      if (m.rfind("simulator/rtsp: client is not reading; dropped ", 0) == 0) return true;
    }
    return false;
  }));
}

TEST(CameraAccept, RunningOutOfDescriptorsPausesAcceptingThenResumes) {
  clilog::CaptureSink log;
  CameraSimOptions opts;
  opts.server.acceptRetry = std::chrono::milliseconds(50);
  CameraRun cam(std::chrono::milliseconds(2), opts);
  ASSERT_NE(cam.Port(), 0);
  // The port is known before the first unit is sent, but the listener pointer is not.
  ASSERT_TRUE(WaitUntil([&] { return cam.Listener() != nullptr; }));
  QTcpServer* l = cam.Listener();
  // What Qt does when accept fails with EMFILE: it pauses accepting and reports the error.
  QMetaObject::invokeMethod(l, [l] {
    l->pauseAccepting();
    // Emitted on the listener's own thread. The blocking call returns when the handlers connected
    // there have run, so the client below connects to a server that has already paused.
    emit l->acceptError(QAbstractSocket::SocketResourceError);
  }, Qt::BlockingQueuedConnection);
  ScriptClient c;
  ASSERT_TRUE(c.Connect(cam.Port()));  // the kernel completes the handshake either way
  c.Send(Req("OPTIONS", "rtsp://x/stream", 1));
  auto a = c.Read(10000);
  ASSERT_TRUE(a) << "no answer: the server stopped accepting";
  EXPECT_EQ(a->StartLine, "RTSP/1.0 200 OK");
  // One reported error, one retry: a second would mean that accepting failed again after it
  // resumed.
  EXPECT_EQ(cam.Status().acceptRetries, 1u);
  // False is wanted here: the camera must still be running.
  EXPECT_FALSE(cam.run().WaitReturned(50));
}

TEST(CameraAccept, AnyOtherAcceptFailureEndsTheCamera) {
  CameraRun cam;
  ASSERT_NE(cam.Port(), 0);
  ASSERT_TRUE(WaitUntil([&] { return cam.Listener() != nullptr; }));
  QTcpServer* l = cam.Listener();
  // Queued, not blocking: this error ends the camera, and the test waits for the run to return
  // instead.
  QMetaObject::invokeMethod(l, [l] { emit l->acceptError(QAbstractSocket::SocketAccessError); },
                            Qt::QueuedConnection);
  ASSERT_TRUE(cam.run().WaitReturned());
  EXPECT_FALSE(cam.run().Ok());
  // Only the prefix is compared, because the rest comes from the socket's error text.
  EXPECT_EQ(cam.run().Err().rfind("simulator/rtsp: accept: ", 0), 0u) << cam.run().Err();
}

}  // namespace
}  // namespace quibo::simulator
