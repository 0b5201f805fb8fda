// The relay's RTSP tunnels: the request framer, the retry state, the rewrites, one tunnel task
// between a scripted ground station (standing in for the relay server's TCP side) and a scripted
// camera, and the generation's handling of kind 3 and RTSP_RECONNECT.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "protocol/messages.h"
#include "proxyrun/proxyrun.h"
#include "proxyrun/rtsp_framer.h"
#include "proxyrun/rtsp_retry.h"
#include "proxyrun/tcp_tunnel.h"
#include "support/engine_test_util.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_wire.h"

namespace quibo::proxyrun::rtsp_tunnel_test {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 15000;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(ByteView b) { return std::string(b.begin(), b.end()); }

const std::string kSetup =
    "SETUP rtsp://127.0.0.1:5554/test/stream=0 RTSP/1.0\r\n"
    "CSeq: 3\r\n"
    "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001\r\n"
    "User-Agent: Lavf\r\n"
    "\r\n";

// Every request a framer returns for input cut at the given offsets.
std::vector<std::string> FrameAll(const std::string& input, std::vector<std::size_t> cuts,
                                  std::string* interleaved = nullptr) {
  RTSPRequestFramer f;
  std::vector<std::string> out;
  std::size_t at = 0;
  cuts.push_back(input.size());
  for (std::size_t cut : cuts) {
    const std::string part = input.substr(at, cut - at);  // interleaved pieces point into it
    auto pieces = f.Feed(AsBytes(part));
    EXPECT_TRUE(pieces.has_value());
    if (!pieces) return out;
    for (const auto& p : *pieces) {
      if (p.kind == RTSPPiece::Request) out.push_back(S(p.bytes));
      else if (interleaved) *interleaved += S(p.bytes);
    }
    at = cut;
  }
  return out;
}

TEST(RTSPRequestFramer, ARequestSplitAtAnyOffsetComesOutWhole) {
  const std::string withBody =
      "SET_PARAMETER rtsp://cam/test RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 10\r\n\r\nbarrier: 1";
  const std::string frame = std::string("$\x00\x00\x05", 4) + "RTP!!";
  const std::string input = kSetup + frame + withBody + "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n";
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    std::string inter;
    const auto got = FrameAll(input, {cut}, &inter);
    ASSERT_EQ(got.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(got[0], kSetup) << "cut at " << cut;
    EXPECT_EQ(got[1], withBody) << "cut at " << cut;
    EXPECT_EQ(inter, frame) << "cut at " << cut;
  }
  // Byte by byte as well.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(FrameAll(input, cuts).size(), 3u);
}

TEST(RTSPRequestFramer, OversizedInputFailsInsteadOfGrowing) {
  struct Case {
    const char* name;
    std::string input;
    const ErrorSentinel* want;
  };
  std::string manyHeaders = "OPTIONS * RTSP/1.0\r\n";
  for (int i = 0; i < 70; ++i) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
  manyHeaders += "\r\n";
  const Case cases[] = {
      {"huge content length", "ANNOUNCE rtsp://x RTSP/1.0\r\nContent-Length: 999999999\r\n\r\n",
       &ErrRTSPBadLength},
      {"body over 64 KiB", "ANNOUNCE rtsp://x RTSP/1.0\r\nContent-Length: 70000\r\n\r\n",
       &ErrRTSPTooLarge},
      {"no end of line", "OPTIONS " + std::string(9000, 'a'), &ErrRTSPLineTooLong},
      {"no blank line", "OPTIONS * RTSP/1.0\r\n" + std::string(70000, 'b').replace(0, 0, ""),
       &ErrRTSPLineTooLong},
      {"too many headers", manyHeaders, &ErrRTSPTooManyHeaders},
      {"bad length", "ANNOUNCE rtsp://x RTSP/1.0\r\nContent-Length: 1x\r\n\r\n", &ErrRTSPBadLength},
  };
  for (const auto& c : cases) {
    RTSPRequestFramer f;
    auto r = f.Feed(AsBytes(c.input));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Message();
    EXPECT_LE(f.Pending(), kRTSPMaxMessage + 1) << c.name;
  }
}

TEST(RTSPRetryState, TableOfAnswers) {
  rtspRetryState st({1ms, 2ms, 3ms, 4ms, 5ms});
  EXPECT_FALSE(st.markRetryNeeded(2)) << "nothing stored: forwarded";
  st.updateRequest(B("DESCRIBE rtsp://cam/x RTSP/1.0\r\nCSeq: 2\r\n\r\n"), 2);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(st.markRetryNeeded(2)) << i;
    auto r = st.consumePendingReplay();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->attempt, i);
    EXPECT_EQ(r->delay, std::chrono::milliseconds(i));
    EXPECT_FALSE(st.consumePendingReplay().has_value()) << "consumed once";
  }
  EXPECT_FALSE(st.markRetryNeeded(2)) << "the sixth goes to the ground station";
  EXPECT_EQ(st.attempts(), 0);
  EXPECT_TRUE(st.markRetryNeeded(2)) << "a new cycle";
  st.success();
  EXPECT_FALSE(st.consumePendingReplay().has_value());
  EXPECT_FALSE(st.markRetryNeeded(1)) << "an answer to an older request is not hidden";
  EXPECT_FALSE(st.markRetryNeeded(-1)) << "nor one without a CSeq";
}

TEST(RTSPRetryState, StatusPredicates) {
  struct Case {
    std::string chunk;
    bool any, retryable;
  };
  const Case cases[] = {
      {"RTSP/1.0 404 Not Found\r\n", true, true},  {"RTSP/2.0 503 Busy\r\n", true, true},
      {"RTSP/1.0 500 Error\r\n", true, true},      {"RTSP/1.0 401 Unauth\r\n", true, false},
      {"RTSP/1.0 200 OK\r\n", true, false},        {"RTSP/1.0 404", true, true},
      {"RTSP/1.0 40", false, false},
      {std::string("$\x00\x01\x00RTSP/1.0 404 x", 18), false, false}, {"HTTP/1.0 404 Not Found", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAnyRTSPResponse(AsBytes(c.chunk)), c.any) << c.chunk;
    EXPECT_EQ(isRetryableRTSPStatus(AsBytes(c.chunk)), c.retryable) << c.chunk;
  }
  EXPECT_EQ(trimStatusLine(AsBytes(std::string("RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n"))),
            "RTSP/1.0 404 Not Found");
}

TEST(TCPTunnel, BackoffDoublesToTheCap) {
  TCPTunnelPeriods p;
  const long want[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(tcpMuxBackoff(n, p).count(), want[n - 1]) << n;
  EXPECT_EQ(tcpMuxBackoff(63, p), p.retryMax);
  EXPECT_EQ(tcpMuxBackoff(200, p), p.retryMax);
}

TEST(TCPTunnel, RewriteLeavesAuthorizationLinesAsWritten) {
  TCPTunnelEnv env;
  env.droneRTSP = "10.1.1.5:554";
  int mapped = 0;
  env.mapSetup = [&](std::uint16_t gcs, const ScopePtr&) -> std::optional<std::uint16_t> {
    ++mapped;
    EXPECT_EQ(gcs, 5000);
    return 40000;
  };
  TCPTunnelTask task(env);
  const std::string auth =
      "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "
      "uri=\"rtsp://127.0.0.1:5554/test/stream=0\", response=\"0123\"\r\n";
  const std::string req = kSetup.substr(0, kSetup.size() - 2) + auth + "\r\n";
  const std::string out = S(task.rewriteRequest(AsBytes(req)));
  EXPECT_EQ(mapped, 1);
  EXPECT_NE(out.find("SETUP rtsp://10.1.1.5:554/test/stream=0 RTSP/1.0\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("client_port=40000-40001"), std::string::npos) << out;
  EXPECT_NE(out.find(auth), std::string::npos) << "the Digest uri= must stay: " << out;

  // Interleaved transport names no client port: nothing is allocated.
  const std::string tcp =
      "SETUP rtsp://127.0.0.1:5554/t RTSP/1.0\r\nCSeq: 4\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  (void)task.rewriteRequest(AsBytes(tcp));
  EXPECT_EQ(mapped, 1);
}

TEST(TCPTunnel, VerboseRewriteLineHidesSecrets) {
  const std::string req =
      "DESCRIBE rtsp://admin:s3cret@127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 2\r\n"
      "Authorization: Basic YWRtaW46czNjcmV0\r\n\r\n";
  const std::string line = rtspmsg::LogSafeExcerpt(AsBytes(req));
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_EQ(line.find("YWRtaW46czNjcmV0"), std::string::npos) << line;
  EXPECT_NE(line.find("rtsp://admin:***@127.0.0.1:5554/test"), std::string::npos) << line;
  EXPECT_NE(line.find("Authorization: ***"), std::string::npos) << line;
  EXPECT_NE(line.find("\\r\\n "), std::string::npos) << line;
}

// ---- One tunnel task against scripted peers ----

// A listening socket whose accepted connections are kept, with everything they sent.
struct Listener {
  QTcpServer server;
  std::vector<std::unique_ptr<QTcpSocket>> conns;
  std::vector<QByteArray> got;
  Listener() {
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (server.hasPendingConnections()) {
        QTcpSocket* s = server.nextPendingConnection();
        s->setParent(nullptr);
        const std::size_t i = conns.size();
        conns.emplace_back(s);
        got.emplace_back();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, i] { got[i] += s->readAll(); });
      }
    });
  }
  quint16 port() const { return server.serverPort(); }
  bool waitConns(std::size_t n) {
    return QTest::qWaitFor([&] { return conns.size() >= n; }, kWaitMs);
  }
  bool waitGot(std::size_t i, const QByteArray& needle) {
    return QTest::qWaitFor([&] { return got.size() > i && got[i].contains(needle); }, kWaitMs);
  }
};

class TaskTest : public ::testing::Test {
 protected:
  void start() {
    TCPTunnelEnv env;
    env.id = 61;
    env.server = QHostAddress(QHostAddress::LocalHost);
    env.serverPort = gcs_.port();
    env.connectEnvelope = B(std::string(42, 'P'));
    env.target = "127.0.0.1:" + std::to_string(camera_.port());
    env.droneRTSP = env.target;
    env.scope = scope_;
    env.periods.retryBase = 5ms;
    env.periods.retryMax = 20ms;
    env.periods.replay = {1ms, 1ms, 1ms, 1ms, 1ms};
    env.onReady = [this] { ++ready_; };
    env.onFailed = [this](const Error& e) { failed_ = e.Message(); };
    env.onServerLost = [this] { ++lost_; };
    env.mapSetup = [this](std::uint16_t, const ScopePtr& session) -> std::optional<std::uint16_t> {
      setupScopes_.push_back(session);
      return 40000;
    };
    env.mappings = [] { return std::vector<portMapping>{{5000, 5001, 40000, 40001, nullptr}}; };
    task_ = std::make_unique<TCPTunnelTask>(env);
    task_->Start();
    ASSERT_TRUE(gcs_.waitConns(1));
    ASSERT_TRUE(gcs_.waitGot(0, QByteArray(42, 'P')));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready_ == 1; }, kWaitMs));
  }
  void fromGCS(const std::string& s) { gcs_.conns[0]->write(s.data(), static_cast<qint64>(s.size())); }
  // The camera's n-th connection answers with s.
  void cameraSays(std::size_t n, const std::string& s) {
    camera_.conns[n]->write(s.data(), static_cast<qint64>(s.size()));
  }

  Listener gcs_;     // where the relay server's side of the tunnel would be
  Listener camera_;
  ScopePtr scope_ = Scope::NewRoot();
  std::unique_ptr<TCPTunnelTask> task_;
  int ready_ = 0;
  int lost_ = 0;
  std::string failed_;
  std::vector<ScopePtr> setupScopes_;  // the session scope of every SETUP mapped
  clilog::CaptureSink log_;
};

TEST_F(TaskTest, SplitSetupReachesTheCameraRewrittenAndTheReplyMapsBack) {
  start();
  ASSERT_TRUE(camera_.waitConns(1));
  const std::size_t cut = kSetup.find("client_port=") + 5;  // inside the parameter name
  fromGCS(kSetup.substr(0, cut));
  QTest::qWait(50);  // the first part is read on its own
  fromGCS(kSetup.substr(cut));
  ASSERT_TRUE(camera_.waitGot(0, "\r\n\r\n"));
  const std::string at = camera_.got[0].toStdString();
  EXPECT_NE(at.find("client_port=40000-40001"), std::string::npos) << at;
  EXPECT_EQ(at.find("5000"), std::string::npos) << at;
  EXPECT_EQ(at.find("5554"), std::string::npos) << "URL points at the camera: " << at;

  cameraSays(0,
             "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=40000-40001;"
             "server_port=6000-6001\r\nSession: 1\r\n\r\n");
  ASSERT_TRUE(gcs_.waitGot(0, "server_port=6000-6001"));
  EXPECT_TRUE(gcs_.got[0].contains("client_port=5000-5001;")) << gcs_.got[0].toStdString();
}

TEST_F(TaskTest, RetryableAnswersAreHiddenAndReplayed) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // per camera connection, in order
    std::string request;
    std::size_t connections;   // camera connections the request reaches
    std::string gcsSees;       // the one status line the ground station gets
  };
  const std::string describe =
      "DESCRIBE rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
  const std::string withBody =
      "SET_PARAMETER rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 9\r\n\r\n"
      "barrier:1";
  auto r = [](const char* status, int cseq) {
    return std::string("RTSP/1.0 ") + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
  };
  const Case cases[] = {
      {"404 five times, then forwarded", std::vector<std::string>(6, r("404 Not Found", 2)),
       describe, 6, "RTSP/1.0 404 Not Found"},
      {"503 then 200", {r("503 Service Unavailable", 2), r("200 OK", 2)}, describe, 2,
       "RTSP/1.0 200 OK"},
      {"401 goes at once", {r("401 Unauthorized", 2)}, describe, 1, "RTSP/1.0 401 Unauthorized"},
      {"a stale 404 goes at once", {r("404 Not Found", 1)}, describe, 1, "RTSP/1.0 404 Not Found"},
      {"a request with a body is the one replayed", {r("500 Internal", 2), r("200 OK", 2)},
       withBody, 2, "RTSP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gcs_.conns.clear();
    gcs_.got.clear();
    camera_.conns.clear();
    camera_.got.clear();
    ready_ = 0;
    lost_ = 0;
    scope_ = Scope::NewRoot();
    start();
    fromGCS(c.request);
    for (std::size_t i = 0; i < c.connections; ++i) {
      ASSERT_TRUE(camera_.waitConns(i + 1));
      ASSERT_TRUE(camera_.waitGot(i, "\r\n\r\n")) << i;
      if (c.request == withBody) {
        ASSERT_TRUE(camera_.waitGot(i, "barrier:1")) << "replayed whole: " << i;
      }
      EXPECT_TRUE(camera_.got[i].startsWith(c.request.substr(0, c.request.find(' ')).c_str()));
      cameraSays(i, c.answers[i]);
    }
    ASSERT_TRUE(gcs_.waitGot(0, "RTSP/1.0")) << gcs_.got[0].toStdString();
    QTest::qWait(30);
    const std::string seen = gcs_.got[0].mid(42).toStdString();
    EXPECT_EQ(seen.rfind(c.gcsSees, 0), 0u) << seen;
    EXPECT_EQ(seen.find("RTSP/1.0", 1), std::string::npos) << "one answer only: " << seen;
    EXPECT_EQ(camera_.conns.size(), c.connections);
    scope_->Cancel();
    task_.reset();
  }
}

// A camera that writes its answers in pieces of 1 to 17 bytes, an interleaved frame between them
// whose payload happens to read like a port parameter: the SETUP reply reaches the ground station
// naming its own ports, the media byte for byte.
TEST_F(TaskTest, RepliesWrittenInSmallPiecesAreMappedWhole) {
  start();
  ASSERT_TRUE(camera_.waitConns(1));
  fromGCS(kSetup);
  ASSERT_TRUE(camera_.waitGot(0, "\r\n\r\n"));
  const std::string setupReply =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=40000-40001;"
      "server_port=6000-6001\r\nSession: 1\r\n\r\n";
  const std::string payload = "client_port=40000-40001;";
  const std::string frame = std::string("$\x00\x00", 3) + static_cast<char>(payload.size()) + payload;
  const std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
  const std::string withBody = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: " +
                               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  const std::string all = setupReply + frame + withBody;
  std::size_t at = 0;
  for (int k = 0; at < all.size(); ++k) {
    const std::size_t n = std::min<std::size_t>(1 + (k * 7) % 17, all.size() - at);
    cameraSays(0, all.substr(at, n));
    camera_.conns[0]->flush();
    QTest::qWait(2);  // each piece is read on its own
    at += n;
  }
  std::string want = setupReply;
  want.replace(want.find("client_port=40000-40001"), 23, "client_port=5000-5001");
  want = std::string(42, 'P') + want + frame + withBody;
  ASSERT_TRUE(QTest::qWaitFor([&] { return gcs_.got[0].size() >= static_cast<qsizetype>(want.size()); }, kWaitMs))
      << gcs_.got[0].toStdString();
  EXPECT_EQ(gcs_.got[0].toStdString(), want);
  EXPECT_TRUE(testsupport::Logged(
      log_, "[RTP MITM] Rewriting client_port=40000 back to client_port=5000 in SETUP response"));
}

// The pair of a SETUP lives as long as the ground station's session: a 500 to PLAY and the
// replay on a fresh camera connection, or a camera redial, keep it; TEARDOWN or the ground
// station leaving releases it.
TEST_F(TaskTest, TheRelayPairLivesAsLongAsTheGroundStationsSession) {
  start();
  ASSERT_TRUE(camera_.waitConns(1));
  fromGCS(kSetup);
  ASSERT_TRUE(camera_.waitGot(0, "\r\n\r\n"));
  cameraSays(0, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\n\r\n");
  ASSERT_TRUE(gcs_.waitGot(0, "CSeq: 3"));
  ASSERT_EQ(setupScopes_.size(), 1u);
  const ScopePtr pair = setupScopes_[0];

  fromGCS("PLAY rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(0, "PLAY "));
  cameraSays(0, "RTSP/1.0 500 Internal Server Error\r\nCSeq: 4\r\n\r\n");
  ASSERT_TRUE(camera_.waitConns(2));
  ASSERT_TRUE(camera_.waitGot(1, "PLAY "));
  EXPECT_FALSE(pair->Cancelled()) << "the replay closed the pair the camera streams to";
  cameraSays(1, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1\r\n\r\n");
  ASSERT_TRUE(gcs_.waitGot(0, "CSeq: 4"));

  camera_.conns[1]->disconnectFromHost();  // a camera redial keeps it too
  ASSERT_TRUE(camera_.waitConns(3));
  EXPECT_FALSE(pair->Cancelled());

  fromGCS("TEARDOWN rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(2, "TEARDOWN "));
  EXPECT_TRUE(pair->Cancelled()) << "TEARDOWN releases the pair";

  fromGCS(kSetup);  // a later SETUP gets a session (and a pair) of its own
  ASSERT_TRUE(camera_.waitGot(2, "SETUP "));
  ASSERT_EQ(setupScopes_.size(), 2u);
  EXPECT_NE(setupScopes_[1], pair);
  EXPECT_FALSE(setupScopes_[1]->Cancelled());
  gcs_.conns[0]->disconnectFromHost();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lost_ == 1; }, kWaitMs));
  EXPECT_TRUE(setupScopes_[1]->Cancelled()) << "the ground station's connection ended";
}

// The camera answers TEARDOWN and closes while the ground station's next request is already on
// its way: that request goes to the redialled camera instead of being lost, and only once.
TEST_F(TaskTest, ARequestCrossingTheCamerasCloseGoesToTheNextConnection) {
  start();
  ASSERT_TRUE(camera_.waitConns(1));
  fromGCS("TEARDOWN rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(0, "CSeq: 5"));
  const std::string describe =
      "DESCRIBE rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 6\r\nAccept: application/sdp\r\n\r\n";
  fromGCS(describe);
  ASSERT_TRUE(camera_.waitGot(0, "CSeq: 6")) << "written to the camera before its close was seen";
  cameraSays(0, "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
  camera_.conns[0]->disconnectFromHost();  // without answering the DESCRIBE
  ASSERT_TRUE(gcs_.waitGot(0, "CSeq: 5"));
  ASSERT_TRUE(camera_.waitConns(2));
  ASSERT_TRUE(camera_.waitGot(1, "CSeq: 6")) << "the DESCRIBE was lost in the redial";
  EXPECT_TRUE(camera_.got[1].startsWith("DESCRIBE rtsp://127.0.0.1:" + QByteArray::number(camera_.port()) + "/test RTSP/1.0\r\n"))
      << camera_.got[1].toStdString();
  EXPECT_FALSE(camera_.got[1].contains("TEARDOWN")) << "the answered TEARDOWN is not repeated";
  cameraSays(1, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n");
  ASSERT_TRUE(gcs_.waitGot(0, "CSeq: 6"));

  // Answered: a later redial carries nothing of it.
  camera_.conns[1]->disconnectFromHost();
  ASSERT_TRUE(camera_.waitConns(3));
  fromGCS("OPTIONS rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 7\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(2, "CSeq: 7"));
  EXPECT_TRUE(camera_.got[2].startsWith("OPTIONS ")) << camera_.got[2].toStdString();

  // A camera that drops a request on every connection gets it once more, not for ever.
  camera_.conns[2]->disconnectFromHost();
  ASSERT_TRUE(camera_.waitConns(4));
  ASSERT_TRUE(camera_.waitGot(3, "CSeq: 7"));
  camera_.conns[3]->disconnectFromHost();
  ASSERT_TRUE(camera_.waitConns(5));
  fromGCS("OPTIONS rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 8\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(4, "CSeq: 8"));
  EXPECT_FALSE(camera_.got[4].contains("CSeq: 7")) << camera_.got[4].toStdString();
  EXPECT_EQ(lost_, 0);
}

TEST_F(TaskTest, CameraDownBacksOffAndTheGroundStationLeavingEndsTheTunnel) {
  camera_.server.close();  // nothing listens there now
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return task_->consecutiveFailures() >= 4; }, kWaitMs));
  EXPECT_TRUE(testsupport::Logged(log_, "RTSP tunnel: target 127.0.0.1:" +
                                            std::to_string(camera_.port()) +
                                            " unreachable, holding at extended backoff (20ms)"));
  EXPECT_EQ(lost_, 0);
  EXPECT_EQ(task_->backoffTimerType(), Qt::PreciseTimer);
  EXPECT_EQ(task_->replayTimerType(), Qt::PreciseTimer);
  gcs_.conns[0]->disconnectFromHost();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lost_ == 1; }, kWaitMs));
  EXPECT_FALSE(task_->serverConnected());
}

TEST_F(TaskTest, TeardownRedialsAndKeepsTheServerConnection) {
  start();
  ASSERT_TRUE(camera_.waitConns(1));
  camera_.conns[0]->disconnectFromHost();  // what a camera does after TEARDOWN
  ASSERT_TRUE(camera_.waitConns(2));
  EXPECT_TRUE(task_->serverConnected());
  fromGCS("OPTIONS rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(1, "CSeq: 9"));
  EXPECT_EQ(lost_, 0);
}

// A camera that serves one client drops the older connection when another comes: two tunnels on
// it must not redial each other out in a loop. A connection dropped before the camera said
// anything backs off like a failed dial; one dropped after an answer is redialled at once.
TEST_F(TaskTest, ACameraThatDropsConnectionsUnheardIsRedialledWithBackOff) {
  bool dropping = true;
  std::size_t handled = 0;
  QObject::connect(&camera_.server, &QTcpServer::newConnection, &camera_.server, [&] {
    for (; handled < camera_.conns.size(); ++handled) {
      if (dropping) camera_.conns[handled]->disconnectFromHost();
    }
  });
  start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return task_->consecutiveFailures() >= 3; }, kWaitMs))
      << camera_.conns.size() << " camera connections, none of them counted as a failure";
  EXPECT_LE(camera_.conns.size(), 4u) << "each drop waits for its back-off";
  const std::string target = "127.0.0.1:" + std::to_string(camera_.port());
  EXPECT_TRUE(testsupport::Logged(log_, "RTSP reconnect attempt 2 to " + target + " after 5ms"));
  EXPECT_TRUE(testsupport::Logged(log_, "RTSP reconnect attempt 3 to " + target + " after 10ms"));

  // The camera answers on its next connection, then drops it: redialled at once, the count reset.
  dropping = false;
  const std::size_t n = camera_.conns.size();
  ASSERT_TRUE(camera_.waitConns(n + 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return task_->cameraConnected(); }, kWaitMs));
  fromGCS("OPTIONS rtsp://127.0.0.1:5554/test RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(camera_.waitGot(n, "CSeq: 2"));
  cameraSays(n, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(gcs_.waitGot(0, "CSeq: 2"));
  const std::size_t backoffLines = log_.Messages().size();
  camera_.conns[n]->disconnectFromHost();
  ASSERT_TRUE(camera_.waitConns(n + 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return task_->cameraConnected(); }, kWaitMs));
  EXPECT_EQ(task_->consecutiveFailures(), 0);
  const std::vector<std::string> after = log_.Messages();
  for (std::size_t i = backoffLines; i < after.size(); ++i) {
    EXPECT_EQ(after[i].rfind("RTSP reconnect attempt", 0), std::string::npos) << after[i];
  }
  EXPECT_EQ(lost_, 0);
}

// A ground station that trickles: the tunnel holds at most the copy's limit for it and leaves the
// rest with the camera (TCP holds the camera back), instead of buffering the camera's stream.
TEST_F(TaskTest, ATricklingGroundStationIsNotBufferedWithoutLimit) {
  start();
  ASSERT_TRUE(camera_.waitConns(1));
  QTcpSocket* gs = gcs_.conns[0].get();
  QObject::disconnect(gs, &QTcpSocket::readyRead, nullptr, nullptr);
  gs->setReadBufferSize(4096);
  const QByteArray frame = QByteArray("$\x00\x05\xdc", 4) + QByteArray(1500, 'v');
  QByteArray flood;
  while (flood.size() < 24 * 1024 * 1024) flood += frame;
  camera_.conns[0]->write(flood);
  std::size_t maxHeld = 0;
  QTcpSocket* toServer = task_->tcpServerConn();
  ASSERT_NE(toServer, nullptr);
  // The camera's own buffer stays full once the kernel's are: the relay has stopped reading.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        maxHeld = std::max(maxHeld, static_cast<std::size_t>(toServer->bytesToWrite()));
        return camera_.conns[0]->bytesToWrite() > 8 * 1024 * 1024;
      },
      kWaitMs));
  for (int i = 0; i < 20; ++i) {
    QTest::qWait(10);
    maxHeld = std::max(maxHeld, static_cast<std::size_t>(toServer->bytesToWrite()));
  }
  EXPECT_LE(maxHeld, kTCPCopyMaxUnwritten + kTCPCopyChunk);
  EXPECT_GT(camera_.conns[0]->bytesToWrite(), 8 * 1024 * 1024);
}

// ---- The generation ----

class RTSPGenerationTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSession = 0x0A0B0C0D;
  RTSPGenerationTest() {
    server_.SetSessionKey(kSession, "k3y");
    Periods p;
    p.tcp_tunnel.retryBase = 5ms;
    p.tcp_tunnel.retryMax = 20ms;
    proxy_ = std::make_unique<Proxy>(session_, server_.Address(), server_.Port(), "relay", kSession,
                                     "k3y", "", "", "127.0.0.1:" + std::to_string(camera_.port()),
                                     "", true, clock_, p);
    EXPECT_TRUE(proxy_->Connect());
  }
  ~RTSPGenerationTest() override { session_->Cancel(); }
  void open(std::uint16_t id, std::uint16_t serverPort) {
    proxy_->handleDatagram(testsupport::BuildFakeEnvelope(
        protocol::TypeOpenTunnel, kSession, 0,
        testsupport::OpenTunnelPayload(id, protocol::TunnelTCPConnect, serverPort, 0, "@rtsp")));
  }
  std::vector<testsupport::FakeDatagram> sent(std::uint8_t type) const {
    return testsupport::OfType(server_.Datagrams(), type);
  }

  testsupport::FakeRelayServer server_;
  Listener camera_;
  FakeClock clock_;
  ScopePtr session_ = Scope::NewRoot();
  std::unique_ptr<Proxy> proxy_;
  clilog::CaptureSink log_;
};

TEST_F(RTSPGenerationTest, KindThreeIsReadyOnceProvedAndRTSPReconnectClosesIt) {
  open(61, server_.TcpPort());
  EXPECT_TRUE(proxy_->hasActiveGCSRTSPTunnel()) << "declared: auto-pull stands down";
  EXPECT_FALSE(proxy_->Status(clock_.Now()).RTSP.Connected) << "no server connection yet";
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !testsupport::OfType(all, protocol::TypeTunnelReady).empty(); }));
  const auto ready = testsupport::fakewire::ReadTunnelReady(sent(protocol::TypeTunnelReady).front().header.payload);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->tunnel_id, 61);
  ASSERT_TRUE(server_.WaitForState(
      [](const auto& st) { return !st.tcp.empty() && st.tcp[0].prefix_complete; }));
  auto tcp = server_.TcpConnections();
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_TRUE(tcp[0].proof.ok) << tcp[0].proof.text;
  EXPECT_EQ(tcp[0].proof.role, 1);
  EXPECT_EQ(tcp[0].proof.tunnel_id, 61);
  ASSERT_TRUE(QTest::qWaitFor([&] { return proxy_->rtspConnected(); }, kWaitMs));
  EXPECT_TRUE(proxy_->Status(clock_.Now()).RTSP.Connected);
  EXPECT_TRUE(proxy_->hasActiveGCSRTSPTunnel());
  ASSERT_TRUE(camera_.waitConns(1)) << "the camera is dialled once the tunnel is up";

  proxy_->handleDatagram(testsupport::BuildFakeEnvelope(protocol::TypeRTSPReconnect, kSession, 0));
  EXPECT_TRUE(testsupport::Logged(log_, "RTSP reconnect requested"));
  EXPECT_TRUE(testsupport::Logged(log_, "RTSP reconnect: closed RTSP tunnel 61"));
  EXPECT_FALSE(proxy_->hasActiveGCSRTSPTunnel());
  EXPECT_FALSE(proxy_->Status(clock_.Now()).RTSP.Connected);
  EXPECT_TRUE(server_.WaitForState([](const auto& s) { return !s.tcp.empty() && s.tcp[0].closed; }));
}

// SETUP ports whose RTCP port would wrap past 65535, or that name port 0, leave no port pair: the
// SETUP goes to the camera unchanged and no tunnel is asked for port 0. A pair that ends at
// 65535 is an ordinary pair.
TEST_F(RTSPGenerationTest, SetupPortsThatLeaveNoPairAreNeverWrapped) {
  Listener gcs;
  server_.SetTcpTarget(QHostAddress(QHostAddress::LocalHost), gcs.port());
  open(61, server_.TcpPort());
  ASSERT_TRUE(gcs.waitConns(1));
  ASSERT_TRUE(camera_.waitConns(1));
  struct Case {
    const char* transport;
    std::uint16_t gcsPort;
    bool pair;  // a relay pair is allocated and the SETUP rewritten
  } cases[] = {
      {"client_port=65535", 65535, false},
      {"client_port=0-1", 0, false},
      {"client_port=65534-65535", 65534, true},
  };
  int cseq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    const std::string cs = "CSeq: " + std::to_string(++cseq) + "\r\n";
    const std::string setup = "SETUP rtsp://127.0.0.1:5554/s/trackID=0 RTSP/1.0\r\n" + cs +
                              "Transport: RTP/AVP;unicast;" + c.transport + "\r\n\r\n";
    gcs.conns[0]->write(setup.data(), static_cast<qint64>(setup.size()));
    ASSERT_TRUE(camera_.waitGot(0, QByteArray::fromStdString(cs)));
    const std::string at = camera_.got[0].toStdString();
    const std::string sent = at.substr(at.find(cs));
    EXPECT_EQ(sent.find(c.transport) != std::string::npos, !c.pair) << sent;
    const std::string failed = "[RTP MITM] Allocate proxy ports failed for gcs=" +
                               std::to_string(c.gcsPort) + ": client_port " +
                               std::to_string(c.gcsPort) +
                               " leaves no RTP/RTCP port pair — falling through to legacy bind";
    EXPECT_EQ(testsupport::Logged(log_, failed), !c.pair);
  }
  // Flush: every request written before the PONG has reached the server.
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { proxy_->handleDatagram(d); }));
  std::multiset<int> ports;
  for (const auto& d : sent(protocol::TypeRequestTunnel)) {
    ports.insert(GetU16(d.header.payload.data() + 2));
  }
  EXPECT_EQ(ports.count(0), 0u) << "a tunnel for port 0";
  EXPECT_EQ(ports.count(1), 0u);
  EXPECT_EQ(ports.count(65534), 1u);
  // 65535 once: by the legacy bind of the single port, or (when this machine has that port
  // taken) as the pair's RTCP port; a port with a tunnel is never asked for twice.
  EXPECT_EQ(ports.count(65535), 1u);
  for (const auto& m : log_.Messages()) {
    EXPECT_EQ(m.find("Allocated proxy ports: gcs=65535-0"), std::string::npos) << m;
    EXPECT_EQ(m.find("Allocated proxy ports: gcs=0-"), std::string::npos) << m;
  }
}

TEST_F(RTSPGenerationTest, UnreachableServerPortIsATunnelErrorAndHoldsNothing) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();
  open(62, port);
  ASSERT_TRUE(server_.WaitFor([](auto& all) { return !testsupport::OfType(all, protocol::TypeTunnelError).empty(); }));
  EXPECT_TRUE(sent(protocol::TypeTunnelReady).empty());
  EXPECT_FALSE(proxy_->hasActiveGCSRTSPTunnel()) << "a failed tunnel must not hold auto-pull down";
  EXPECT_TRUE(testsupport::Logged(log_, "Tunnel 62 failed: Connection refused")) << "logged";
  ASSERT_EQ(proxy_->tunnels().count(62), 1u) << "the entry stays for the server to close or re-declare";
  EXPECT_EQ(proxy_->tunnels().at(62)->tcpTask->tcpServerConn(), nullptr) << "its connection ended";

  // The same declaration again: the registration answers it, the entry is kept, no second error.
  const TunnelPtr kept = proxy_->tunnels().at(62);
  open(62, port);
  EXPECT_TRUE(testsupport::Logged(
      log_, "Tunnel 62 already exists, re-registering for relay (qib-6enx post-reconnect heal)"));
  EXPECT_EQ(proxy_->tunnels().at(62), kept);
  ASSERT_TRUE(testsupport::FlushWithPing(server_, [&](const Bytes& d) { proxy_->handleDatagram(d); }));
  EXPECT_EQ(sent(protocol::TypeTunnelError).size(), 1u);
  EXPECT_FALSE(proxy_->hasActiveGCSRTSPTunnel());

  proxy_->handleDatagram(testsupport::BuildFakeEnvelope(protocol::TypeCloseTunnel, kSession, 0, Bytes{0, 62}));
  EXPECT_EQ(proxy_->tunnels().count(62), 0u) << "the server closes it";
}

TEST_F(RTSPGenerationTest, ServerConnectionLostRemovesTheTunnel) {
  open(63, server_.TcpPort());
  ASSERT_TRUE(QTest::qWaitFor([&] { return proxy_->rtspConnected(); }, kWaitMs));
  server_.Down();  // every TCP connection goes
  ASSERT_TRUE(QTest::qWaitFor([&] { return !proxy_->hasActiveGCSRTSPTunnel(); }, kWaitMs));
  EXPECT_TRUE(testsupport::Logged(log_, "Server connection lost, removed RTSP tunnel (id=63)"));
  server_.Up();
}

TEST(PortMapping, ConsecutivePairsThroughTheBindSeam) {
  struct Case {
    const char* name;
    std::vector<int> firstPorts;  // what the system hands out for port 0, in order; 0: failure
    std::set<int> busy;           // second ports that cannot be bound
    int want;                     // the pair's first port; 0: failure
    std::string error;
  };
  const Case cases[] = {
      {"even at once", {40000}, {}, 40000, ""},
      {"odd first", {40001, 40003, 40010}, {}, 40010, ""},
      {"successor busy", {40000, 40002}, {40001}, 40002, ""},
      {"only odd", std::vector<int>(16, 40001), {}, 0,
       "failed to allocate consecutive UDP ports after 16 attempts"},
      {"bind fails", std::vector<int>(16, 0), {}, 0, "no sockets"},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    auto r = allocateConsecutiveUDP([&](quint16 port) -> Result<BoundUDP> {
      int want = port;
      if (port == 0) want = next < c.firstPorts.size() ? c.firstPorts[next++] : 0;
      if (want == 0 || c.busy.count(want)) return Error::New("no sockets");
      return BoundUDP{std::make_unique<QUdpSocket>(), static_cast<quint16>(want)};
    });
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      EXPECT_EQ(next, 16u) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(r->rtp.port, c.want) << c.name;
      EXPECT_EQ(r->rtcp.port, c.want + 1) << c.name;
    }
  }
}

TEST(PortMapping, AMappingLivesAsLongAsItsCameraConnection) {
  portMappingTable t;
  auto relay = Scope::NewRoot();
  t.store({65535, 0, 40000, 40001, relay});
  ASSERT_TRUE(t.lookupByGCS(65535).has_value());
  EXPECT_EQ(t.lookupByGCS(65535)->gcsRTCP, 0) << "16-bit wrap";
  EXPECT_EQ(t.live().size(), 1u);
  relay->Cancel();
  EXPECT_FALSE(t.lookupByGCS(65535).has_value());
  EXPECT_TRUE(t.live().empty());
}

}  // namespace
}  // namespace quibo::proxyrun::rtsp_tunnel_test
