// The camera auto-pull against a scripted camera on the test thread.

#include "proxyrun/autopull.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clilog/clilog.h"
#include "proxyrun/rtsp_reply.h"
#include "support/engine_test_util.h"

namespace quibo::proxyrun {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
// Upper bound for a wait, not a delay: qWaitFor returns as soon as its condition holds.
constexpr int kWaitMs = 15000;

// A camera that answers each whole request with what reply() returns for it.
struct ScriptedCamera {
  QTcpServer server;
  std::vector<std::unique_ptr<QTcpSocket>> conns;
  std::vector<std::string> requests;
  std::function<std::string(const std::string& req)> reply;
  ScriptedCamera() {
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (server.hasPendingConnections()) {
        QTcpSocket* s = server.nextPendingConnection();
        // The server is the parent of the sockets it hands out; dropping that leaves the
        // unique_ptr in conns as the sole owner.
        s->setParent(nullptr);
        conns.emplace_back(s);
        // One buffer per connection, shared with the lambda, so a request split over several reads
        // is pieced together and connections do not mix.
        auto buf = std::make_shared<std::string>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
          *buf += s->readAll().toStdString();
          // A single read may bring several requests or part of one. Whole ones are cut off at the
          // blank line, and the rest waits for the next readyRead.
          for (std::size_t end; (end = buf->find("\r\n\r\n")) != std::string::npos;) {
            const std::string req = buf->substr(0, end + 4);
            buf->erase(0, end + 4);
            // Recorded before the reply is made, so requests that the script leaves unanswered are
            // counted too.
            requests.push_back(req);
            // An empty reply writes nothing and leaves the connection open, which is how a test
            // makes the camera mute.
            const std::string out = reply ? reply(req) : std::string();
            s->write(out.data(), static_cast<qint64>(out.size()));
          }
        });
      }
    });
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.serverPort()); }
  // Goes to the newest connection, so the camera must have been dialled before.
  void send(const std::string& b) { conns.back()->write(b.data(), static_cast<qint64>(b.size())); }
};

// The request must carry a CSeq header, as a missing one is not checked for. "CSeq: 3" followed by
// CRLF gives "3", which the reply echoes.
std::string cseq(const std::string& req) {
  const auto at = req.find("CSeq: ");
  return req.substr(at + 6, req.find("\r\n", at) - at - 6);
}
// extra goes in ahead of the blank line, so it must consist of whole header lines, each with its
// own CRLF.
std::string ok(const std::string& req, const std::string& extra = "", const std::string& body = "") {
  std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + cseq(req) + "\r\n" + extra;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Plays the part of the generation around AutoPull: gcs_ says whether a ground station holds a
// tunnel, and sock_ is the RTP tunnel itself. Tests change these between waits and watch the
// camera's requests, the session count and the log.
class AutoPullTest : public ::testing::Test {
 protected:
  // reply_ is read here, so a test that wants another reply deadline must set it before calling
  // start().
  void start(const std::string& transport, std::string user = "u", std::string pass = "p",
             milliseconds keepalive = 50ms) {
    AutoPullOptions o;
    o.enabled = true;
    o.droneRTSP = camera_.hostPort();
    o.path = "/live";
    o.user = std::move(user);
    o.pass = std::move(pass);
    o.transport = transport;
    AutoPullPeriods p;
    p.standDownPoll = 10ms;
    p.backoffBase = 10ms;
    p.backoffMax = 40ms;
    p.keepalive = keepalive;
    p.reply = reply_;
    AutoPullEnv env;
    env.generation = gen_;
    env.gcsTunnelActive = [this] { return gcs_; };
    // The tunnel counts as alive while sock_ is held and bound to the port asked about; resetting
    // sock_ therefore looks like a closed tunnel.
    env.rtpTunnelAlive = [this](int port) { return sock_ && sock_->localPort() == port; };
    // Grants the tunnel at once by keeping the socket, and counts the request so that tests can
    // tell reuse from asking again.
    env.requestRTPTunnel = [this](int, std::unique_ptr<QUdpSocket> s) {
      ++tunnelRequests_;
      sock_ = std::move(s);
    };
    pull_ = std::make_unique<AutoPull>(o, p, env);
    pull_->Start();
  }
  std::size_t countOf(const std::string& method) const {
    std::size_t n = 0;
    // rfind from position 0 is a prefix test, so a method name inside a header or URL does not
    // count.
    for (const auto& r : camera_.requests) n += r.rfind(method + " ", 0) == 0 ? 1 : 0;
    return n;
  }

  ScriptedCamera camera_;
  ScopePtr gen_ = Scope::NewRoot();
  bool gcs_ = false;
  // Long by default, so that the deadline stays out of tests that are not about it.
  milliseconds reply_ = 10s;
  int tunnelRequests_ = 0;
  std::unique_ptr<QUdpSocket> sock_;
  // Declared after the state its callbacks read, so it is destroyed before gcs_, sock_ and the
  // camera.
  std::unique_ptr<AutoPull> pull_;
  clilog::CaptureSink log_;
};

TEST_F(AutoPullTest, DigestEverywhereInterleavedKeepAlivesCarrySessionAndCredentials) {
  // Two Digest challenges, the first with SHA-256 and the second without an algorithm. The client
  // is expected to answer the second, which the nonce "def" shows later on.
  const std::string challenge =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\nWWW-Authenticate: Digest realm=\"cam\", "
      "nonce=\"abc\", algorithm=SHA-256\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"def\"\r\n\r\n";
  camera_.reply = [&](const std::string& req) -> std::string {
    // Any request without Digest credentials is refused, whatever its method, so reaching PLAY
    // proves that the later requests carry them too.
    if (req.find("Authorization: Digest") == std::string::npos) {
      std::string c = challenge;
      return c.replace(c.find("%s"), 2, cseq(req));
    }
    if (req.rfind("DESCRIBE ", 0) == 0) {
      return ok(req, "Content-Type: application/sdp\r\n",
                "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=1\r\n");
    }
    if (req.rfind("SETUP ", 0) == 0) {
      return ok(req, "Session: abc;timeout=4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    }
    return ok(req);
  };
  start("tcp");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->playing(); }, kWaitMs))
;
  // The first DESCRIBE is challenged and the second repeats it with credentials.
  EXPECT_EQ(countOf("DESCRIBE"), 2u);
  bool setupURL = false;
  for (const auto& r : camera_.requests) {
    // The track's control value is relative, so it is appended to the presentation URL: /live plus
    // trackID=1. The session-level "*" must not be used for SETUP.
    setupURL |= r.rfind("SETUP rtsp://" + camera_.hostPort() + "/live/trackID=1 RTSP/1.0", 0) == 0;
  }
  EXPECT_TRUE(setupURL);
  ASSERT_NE(sock_, nullptr);
  EXPECT_EQ(sock_->localAddress(), QHostAddress(QHostAddress::LocalHost))
      << "interleaved media reaches the tunnel on loopback only";

  // Interleaved frames are "$", a channel byte, a 16-bit big-endian length and the payload. The
  // explicit sizes, 4 + 3 = 7 and 4 + 2 = 6, keep the zero bytes that would otherwise end the
  // literals.
  camera_.send(std::string("$\x00\x00\x03RTP", 7) + std::string("$\x01\x00\x02no", 6));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sock_->hasPendingDatagrams(); }, kWaitMs));
  char got[16];
  // Three bytes: the datagram holds channel 0's payload without the four-byte frame header.
  EXPECT_EQ(sock_->readDatagram(got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "RTP");

  ASSERT_TRUE(QTest::qWaitFor([&] { return countOf("OPTIONS") >= 2; }, kWaitMs));
  for (const auto& r : camera_.requests) {
    if (r.rfind("OPTIONS ", 0) != 0) continue;
    // The CRLF right after "abc" requires the id to be sent back without the ";timeout=4" that
    // came with it.
    EXPECT_NE(r.find("\r\nSession: abc\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Authorization: Digest username=\"u\", realm=\"cam\", nonce=\"def\""),
              std::string::npos)
        << r;
  }
  EXPECT_TRUE(pull_->playing()) << "keep-alives answered: the session goes on";
  EXPECT_EQ(pull_->sessions(), 1);
}

TEST_F(AutoPullTest, FailingSessionsBackOffAndAHugeReplyEndsTheSession) {
  camera_.reply = [](const std::string& req) {
    return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq(req) + "\r\nWWW-Authenticate: Basic realm=\"c\"\r\n\r\n";
  };
  start("udp", "", "");
  // Once a fifth session has begun, at least four have ended, which covers the waits of 10, 20 and
  // 40 ms checked below.
  ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->sessions() >= 5; }, kWaitMs));
  const std::string why =
      "DESCRIBE: drone requires authentication but no credentials configured (-drone-rtsp had no "
      "user:pass)";
  // The wait doubles from backoffBase until it reaches backoffMax.
  for (const char* wait : {"10ms", "20ms", "40ms"}) {
    EXPECT_TRUE(testsupport::Logged(log_, "[autopull] RTSP session ended: " + why + "; retrying in " + wait))
        << wait;
  }

  // The old puller goes before the log is cleared, so the lines found below come from the new one.
  pull_.reset();
  log_.Clear();
  camera_.reply = [](const std::string& req) {
    // No body follows: the announced length alone must end the session, with the size error and
    // not a read timeout.
    return "RTSP/1.0 200 OK\r\nCSeq: " + cseq(req) + "\r\nContent-Length: 999999999\r\n\r\n";
  };
  start("udp");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& l : log_.Messages()) {
          if (l.find("[autopull] RTSP session ended:") == 0 && l.find("64 KiB") != std::string::npos) return true;
        }
        return false;
      },
      kWaitMs));
}

// A camera that keeps failing is redialled on the tunnel the first session asked for: the
// server is asked once, however often the camera is dialled, over UDP and interleaved alike;
// once that tunnel is gone (refused, closed) the next session asks again.
TEST_F(AutoPullTest, RedialsUseTheTunnelTheGenerationHolds) {
  for (const char* transport : {"udp", "tcp"}) {
    pull_.reset();
    sock_.reset();
    tunnelRequests_ = 0;
    camera_.reply = [](const std::string& req) {
      return "RTSP/1.0 404 Not Found\r\nCSeq: " + cseq(req) + "\r\n\r\n";
    };
    start(transport);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->sessions() >= 4; }, kWaitMs)) << transport;
    // Every session ends at the 404, yet the tunnel asked for by the first one is still held and
    // serves the later ones.
    EXPECT_EQ(tunnelRequests_, 1) << transport;
    ASSERT_TRUE(sock_);

    sock_.reset();  // the tunnel is gone
    const int sessions = pull_->sessions();
    // The first dial after the loss asks for a tunnel and the following ones reuse it, so three
    // more sessions must raise the count by just one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->sessions() >= sessions + 3; }, kWaitMs));
    EXPECT_EQ(tunnelRequests_, 2) << transport;
    EXPECT_TRUE(sock_);
  }
}

// A camera that takes the connection and then stays mute (hung, or gone without a reset) ends
// the session at the reply deadline, and the next dial goes out; once PLAY is answered the
// deadline is off, so a camera that ignores the UDP keep-alives goes on streaming.
TEST_F(AutoPullTest, AMuteCameraIsRedialledAtTheReplyDeadlineUntilPlayIsAnswered) {
  reply_ = 300ms;
  for (const char* muteAt : {"DESCRIBE", "SETUP", "PLAY"}) {
    pull_.reset();
    log_.Clear();
    camera_.requests.clear();
    camera_.reply = [muteAt](const std::string& req) -> std::string {
      // Steps before muteAt are answered, so each pass of the loop stalls one step further into
      // the session.
      if (req.rfind(std::string(muteAt) + " ", 0) == 0) return "";
      if (req.rfind("SETUP ", 0) == 0) {
        return ok(req, "Session: s1\r\nTransport: RTP/AVP;unicast;server_port=9-10\r\n");
      }
      // DESCRIBE is answered without an SDP body, which is enough here for the client to go on to
      // SETUP.
      return ok(req);
    };
    start("udp");
    // The second request for the same step comes from a new session, dialled after the first hit
    // the deadline.
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(muteAt) >= 2; }, kWaitMs))
        << muteAt << ": not asked again after a mute reply";
    // Each pass starts a new AutoPull, so the first wait is again the base of 10 ms.
    EXPECT_TRUE(testsupport::Logged(
        log_, "[autopull] RTSP session ended: read status: i/o timeout; retrying in 10ms"))
        << muteAt;
    EXPECT_FALSE(pull_->playing()) << muteAt;
  }

  pull_.reset();
  camera_.requests.clear();
  camera_.reply = [](const std::string& req) -> std::string {
    if (req.rfind("OPTIONS ", 0) == 0) return "";
    if (req.rfind("SETUP ", 0) == 0) {
      return ok(req, "Session: s1\r\nTransport: RTP/AVP;unicast;server_port=9-10\r\n");
    }
    return ok(req);
  };
  start("udp");
  ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->playing(); }, kWaitMs));
  const int sessions = pull_->sessions();
  ASSERT_TRUE(QTest::qWaitFor([&] { return countOf("OPTIONS") >= 1; }, kWaitMs));
  QTest::qWait(1000);  // three reply deadlines past the unanswered keep-alive
  EXPECT_TRUE(pull_->playing());
  // playing() alone would also be true after a quick redial; the unchanged session count rules
  // that out.
  EXPECT_EQ(pull_->sessions(), sessions);
}

TEST_F(AutoPullTest, StandsDownWhileAGroundStationTunnelExists) {
  camera_.reply = [](const std::string& req) {
    if (req.rfind("SETUP ", 0) == 0) {
      return ok(req, "Session: s1\r\nTransport: RTP/AVP;unicast;client_port=1-2;server_port=6970-6971\r\n");
    }
    return ok(req);
  };
  gcs_ = true;
  start("udp");
  // Ten stand-down polls of 10 ms go by, and the camera must not even see a connection.
  QTest::qWait(100);
  EXPECT_EQ(pull_->sessions(), 0);
  EXPECT_TRUE(camera_.conns.empty());
  gcs_ = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->playing(); }, kWaitMs));
  // Qt's default coarse timers may be off by about 5 percent; these two must ask for millisecond
  // accuracy.
  EXPECT_EQ(pull_->backoffTimerType(), Qt::PreciseTimer);
  EXPECT_EQ(pull_->keepaliveTimerType(), Qt::PreciseTimer);
  EXPECT_TRUE(testsupport::Logged(
      log_, "[autopull] NAT punch sent from :" + std::to_string(pull_->rtpPort()) +
                " to 127.0.0.1 server_port 6970-6971"));
  gcs_ = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pull_->playing(); }, kWaitMs));
  EXPECT_TRUE(testsupport::Logged(
      log_, "[autopull] GCS RTSP tunnel became active — ending auto-pull session to yield the tap"));
  // Five more polls with the ground station still active must not start a second session.
  QTest::qWait(50);
  EXPECT_EQ(pull_->sessions(), 1);
  sock_.reset();  // the tunnel goes: the next session asks for a new one
  gcs_ = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->playing() && pull_->sessions() == 2; }, kWaitMs));
  sock_.reset();
  // With waits this short a new session may be playing before the condition is looked at, so a
  // higher session count also proves that the old one ended.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pull_->playing() || pull_->sessions() > 2; }, kWaitMs))
      << "a session ends when its RTP tunnel is gone";
}

TEST(AutoPullKeepalive, PeriodFollowsTheAnnouncedTimeout) {
  struct Case {
    const char* session;
    milliseconds max, want;
  };
  // The period is half the announced timeout, raised to 1 s and then capped at max: 9 s gives 4500
  // ms, 1 s gives 1 s, and 10 s under a 50 ms cap gives 50 ms. A missing, non-numeric or huge
  // timeout gives max. The parameter is found in any letter case, after blanks and behind other
  // parameters.
  const Case cases[] = {
      {"abc", 20s, 20s},
      {"", 20s, 20s},
      {"abc;timeout=60", 20s, 20s},
      {"abc;timeout=40", 20s, 20s},
      {"abc;timeout=10", 20s, 5s},
      {"abc; Timeout=9", 20s, 4500ms},
      {"abc;timeout=2", 20s, 1s},
      {"abc;timeout=1", 20s, 1s},
      {"abc;timeout=0", 20s, 1s},
      {"abc;timeout=", 20s, 20s},
      {"abc;timeout=x", 20s, 20s},
      {"abc;mode=play;timeout=6", 20s, 3s},
      {"timeout=6", 20s, 20s},  // the id itself, not a parameter
      {"abc;timeout=99999999999999", 20s, 20s},
      {"abc;timeout=10", 50ms, 50ms},
  };
  for (const Case& c : cases) EXPECT_EQ(keepalivePeriod(c.session, c.max), c.want) << c.session;
}

// A camera that expires its sessions after 2 s: the UDP keep-alive comes every second, not every
// 20 s; a ground station's tunnel then tears the session down before the connection closes.
TEST_F(AutoPullTest, UDPKeepAliveInsideTheTimeoutAndTeardownOnStandDown) {
  camera_.reply = [](const std::string& req) {
    if (req.rfind("SETUP ", 0) == 0) {
      return ok(req, "Session: s7;timeout=2\r\nTransport: RTP/AVP;unicast;client_port=1-2\r\n");
    }
    if (req.rfind("TEARDOWN ", 0) == 0) return std::string();  // closes without an answer
    return ok(req);
  };
  // The cap is 20 s here, so the 1 s interval checked below can only come from timeout=2.
  start("udp", "u", "p", 20s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return pull_->playing(); }, kWaitMs));
  EXPECT_EQ(pull_->keepaliveInterval(), 1s);
  ASSERT_TRUE(QTest::qWaitFor([&] { return countOf("OPTIONS") >= 2; }, kWaitMs))
      << "no keep-alive inside the camera's time-out";
  EXPECT_EQ(countOf("TEARDOWN"), 0u);
  gcs_ = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return countOf("TEARDOWN") == 1; }, kWaitMs))
      << "standing down over UDP sent no TEARDOWN";
  for (const auto& r : camera_.requests) {
    if (r.rfind("TEARDOWN ", 0) != 0) continue;
    // TEARDOWN names the presentation URL, not a track, and so ends the whole session.
    EXPECT_EQ(r.rfind("TEARDOWN rtsp://" + camera_.hostPort() + "/live RTSP/1.0\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nSession: s7\r\n"), std::string::npos) << r;
  }
  EXPECT_FALSE(pull_->playing());
  ASSERT_TRUE(QTest::qWaitFor([&] { return camera_.conns.back()->state() == QAbstractSocket::UnconnectedState; }, kWaitMs))
      << "the connection closes after the TEARDOWN";
  EXPECT_EQ(pull_->sessions(), 1);
}

TEST(RTSPReply, ReaderTable) {
  struct Case {
    std::string in;
    int status;
    std::string error;  // empty: fine
    std::string control;
  };
  // The control body is 34 bytes but Content-Length says 32, so its last line reaches the parser
  // without a CRLF and must still yield trackID=1. The "*" line before it is passed over. 70000
  // exceeds 65536 and is refused although no body follows.
  const Case cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nabcde", 200, "", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 32\r\n\r\na=control:*\r\na=control:trackID=1\r\n", 200, "",
       "trackID=1"},
      {"garbage\r\n\r\n", 0, "malformed RTSP status line: \"garbage\"", ""},
      {"RTSP/1.0 abc OK\r\n\r\n", 0, "malformed RTSP status code \"abc\": invalid syntax", ""},
      {"RTSP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n", 0, "rtsp: message larger than 64 KiB", ""},
  };
  for (const auto& c : cases) {
    auto r = readRTSPResponse(AsBytes(c.in));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    // The reader stores the track's control value under this made-up header name; a reply without
    // one gives an empty string.
    EXPECT_EQ(r->header("__control__"), c.control);
  }
  auto dup = readRTSPResponse(AsBytes(std::string("RTSP/1.0 401 U\r\nWWW-Authenticate: A\r\nwww-authenticate:  B \r\n\r\n")));
  // Repeated headers are joined by a newline, with names matched in any case and values trimmed,
  // so a second challenge does not replace the first.
  EXPECT_EQ(dup->header("www-authenticate"), "A\nB");
  EXPECT_EQ(parseServerPorts("RTP/AVP;unicast;server_port=5000-5001"), std::make_pair(5000, 5001));
  // A lone port leaves the second as 0, while a transport without server_port gives no value at
  // all.
  EXPECT_EQ(parseServerPorts("RTP/AVP;server_port=7000"), std::make_pair(7000, 0));
  EXPECT_FALSE(parseServerPorts("RTP/AVP;client_port=1-2").has_value());
}

}  // namespace
}  // namespace quibo::proxyrun
