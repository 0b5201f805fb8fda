// The pull against the test camera, GStreamer's RTSP server, nothing at all and a scripted
// server that misbehaves.

#include <gtest/gtest.h>

#include <QTcpServer>
#include <mutex>

#include "base/stdout_line.h"
#include "scripted_server.h"
#include "simulator/camera_sim.h"
#include "support/rtsp_camera.h"
#include "support/runner_thread.h"
#include "support/tools.h"
#include "videofeed/videofeed.h"

namespace quibo::videofeed {
namespace {

using testing::ScriptedServer;
using testsupport::WaitUntil;

// The pull on a thread of its own, with short periods; Status() is its latest snapshot.
class PullRun {
 public:
  explicit PullRun(const std::string& addr, PullPeriods periods = fast()) {
    PullOptions opts;
    opts.periods = periods;
    // Called from the pull's thread while the test reads Status(), so both sides take the mutex.
    // The callback keeps a pointer to this object.
    opts.onStatus = [this](const PullStatus& s) {
      std::lock_guard lock(mu_);
      status_ = s;
    };
    run_.Start([addr, opts](const ScopePtr& s) { return Pull(s, addr, opts); });
  }
  // Stops explicitly because members are destroyed in reverse order: mu_ and status_ would go
  // before run_, and a late status callback would then lock a dead mutex.
  ~PullRun() { run_.Stop(); }
  // The divisor shortens the real wait but not the printed one, so a line that says "15s" stands
  // for 150 ms.
  static PullPeriods fast() {
    PullPeriods p;
    p.backoffDivisor = 100;  // waits of 10 ms for the line's "1s"
    return p;
  }
  PullStatus Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  testsupport::RunnerThread& run() { return run_; }

 private:
  testsupport::RunnerThread run_;
  std::mutex mu_;
  PullStatus status_;
};

// Compares whole lines; HasPrefix is for lines whose end varies, such as a port or session id.
bool HasLine(const StdoutCapture& out, const std::string& line) {
  for (const auto& l : out.Lines()) {
    if (l == line) return true;
  }
  return false;
}
bool HasPrefix(const StdoutCapture& out, const std::string& prefix) {
  for (const auto& l : out.Lines()) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that does not scan the line.
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}
std::string Dump(const StdoutCapture& out) {
  std::string s = "pull printed:\n";
  for (const auto& l : out.Lines()) s += "  " + l + "\n";
  return s;
}

// The camera emitter on a thread of its own.
class Camera {
 public:
  // Port 0 lets the system choose. Passing an earlier Addr() instead brings a new camera up where
  // the old one was.
  explicit Camera(const std::string& listen = "127.0.0.1:0") {
    simulator::CameraSimOptions opts;
    opts.picturePause = std::chrono::milliseconds(5);
    opts.onListening = [this](const std::string& a) { run_.SetListening(a); };
    run_.Start([listen, opts](const ScopePtr& s) { return simulator::runCameraSim(s, listen, opts); });
    // Blocks until the callback above has reported the address, so Addr() is usable once the
    // constructor returns. Tests check it for being empty before relying on it.
    addr_ = run_.WaitListening();
  }
  std::string Addr() const { return addr_; }
  void Stop() { run_.Stop(); }

 private:
  testsupport::RunnerThread run_;
  std::string addr_;
};

TEST(Pull, PlaysTheTestCameraAndRecoversAfterARestart) {
  StdoutCapture out;
  auto cam = std::make_unique<Camera>();
  ASSERT_FALSE(cam->Addr().empty());
  // Copied because the camera is destroyed below while its address is still needed.
  const std::string addr = cam->Addr();
  PullRun pull(addr);
  ASSERT_TRUE(WaitUntil([&] { return pull.Status().rtpPackets >= 100; }, 20000))
      << pull.Status().rtpPackets << " packets\n" << Dump(out);
  EXPECT_EQ(out.Lines()[0], "[videofeed] pulling RTSP from " + addr + " (UDP transport)");
  EXPECT_TRUE(HasPrefix(out, "[videofeed] PLAY ok — RTP → 127.0.0.1:" +
                                 std::to_string(pull.Status().rtpPort) + " (session=\"0x"))
      << Dump(out);

  cam->Stop();  // the camera goes away and comes back on the same address
  cam.reset();
  ASSERT_TRUE(WaitUntil([&] { return HasPrefix(out, "[videofeed] session ended: "); }, 20000)) << Dump(out);
  // The printed line and the status are separate reports, so seeing one does not mean the other
  // has arrived.
  EXPECT_TRUE(WaitUntil([&] { return !pull.Status().lastError.empty(); }, 5000));
  // The packet count carries on across sessions, so the recovery is measured from this value.
  const auto before = pull.Status().rtpPackets;
  cam = std::make_unique<Camera>(addr);
  ASSERT_EQ(cam->Addr(), addr) << "the camera's port was taken meanwhile";
  // Both parts are needed: a second session alone could be silent, and more packets alone would
  // not show that it is a new one.
  ASSERT_TRUE(WaitUntil([&] { return pull.Status().sessions >= 2 && pull.Status().rtpPackets > before + 50; }, 30000))
      << Dump(out);
  EXPECT_EQ(pull.Status().lastError, "") << "playing again";
  pull.run().Stop();
  EXPECT_TRUE(pull.run().Ok());
  // Stopping while a session plays prints this line; stopping during a backoff wait prints
  // nothing.
  EXPECT_EQ(out.Lines().back(), "[videofeed] shutting down");
}

TEST(Pull, PlaysGStreamersServer) {
  testsupport::RtspCamera gst;
  if (testsupport::RtspCamera::Python().isEmpty()) {
    // In CI missing bindings are a failure, so this test cannot drop out unnoticed there;
    // elsewhere it is skipped.
    if (testsupport::InCI()) FAIL() << "GStreamer RTSP server bindings missing in CI";
    GTEST_SKIP() << "python3-gi with GstRtspServer missing (run scripts/deps)";
  }
  ASSERT_TRUE(gst.Start(0, 20000, "/stream", "streamid=0")) << gst.Error().toStdString();
  StdoutCapture out;
  PullRun pull(gst.HostPort().toStdString());
  ASSERT_TRUE(WaitUntil([&] { return pull.Status().rtpPackets >= 30; }, 30000))
      << pull.Status().rtpPackets << " packets\n" << Dump(out);
  EXPECT_TRUE(HasPrefix(out, "[videofeed] PLAY ok — RTP → 127.0.0.1:")) << Dump(out);
}

TEST(Pull, NothingListeningBacksOffUpTo15s) {
  QTcpServer probe;  // a port that was free a moment ago
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const std::string addr = "127.0.0.1:" + std::to_string(probe.serverPort());
  probe.close();
  StdoutCapture out;
  PullRun pull(addr);
  // The wait doubles from 1s and is capped, so 8s is followed by 15s and not 16s, and then stays
  // there. With the divisor of 100, the six waits before the seventh line add up to 450 ms.
  const std::vector<std::string> waits{"1s", "2s", "4s", "8s", "15s", "15s", "15s"};
  ASSERT_TRUE(WaitUntil([&] { return out.Lines().size() >= 1 + waits.size(); }, 30000)) << Dump(out);
  pull.run().Stop();
  const auto lines = out.Lines();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(lines[1 + i], "[videofeed] session ended: dial rtsp " + addr +
                                ": Connection refused; retrying in " + waits[i]);
  }
  // Stopped during a wait: no further line.
  EXPECT_NE(out.Lines().back(), "[videofeed] shutting down");
  // The status says why it is not playing.
  EXPECT_EQ(pull.Status().lastError, "dial rtsp " + addr + ": Connection refused");
  // A failed dial does not count as a session.
  EXPECT_EQ(pull.Status().sessions, 0u);
}

struct ScriptCase {
  const char* name;
  ScriptedServer::Script script;
  std::string ended;  // the error of the "session ended" line
  std::vector<std::string> methods;  // what the pull asked, in order
};

// The parameter is an index into Cases(), which builds its list anew on each call.
class PullScripted : public ::testing::TestWithParam<int> {};

std::vector<ScriptCase> Cases() {
  using S = ScriptedServer;
  return {
      {"keep-alive answered 454",
       [](const rtsp::MessageHead& r, QTcpSocket&) {
         // SETUP has to succeed here so that the pull gets as far as PLAY and sends its OPTIONS
         // keep-alive, the only request refused.
         if (S::Method(r) == "SETUP") return S::UDPSetup(r);
         if (S::Method(r) == "OPTIONS") return "RTSP/1.0 454 Session Not Found\r\nCSeq: " + r.Header("cseq") + "\r\n\r\n";
         return S::Ok(r);
       },
       "keepalive: non-200 RTSP response: \"RTSP/1.0 454 Session Not Found\"",
       {"DESCRIBE", "SETUP", "PLAY", "OPTIONS"}},
      {"a refusal with 200 in its text",
       [](const rtsp::MessageHead& r, QTcpSocket&) {
         // Looking for "200" anywhere in the status line would take this refusal for success.
         return "RTSP/1.0 503 Busy (retry in 200 ms)\r\nCSeq: " + r.Header("cseq") + "\r\n\r\n";
       },
       "non-200 RTSP response: \"RTSP/1.0 503 Busy (retry in 200 ms)\"",
       {"DESCRIBE"}},
      {"SETUP answered interleaved",
       [](const rtsp::MessageHead& r, QTcpSocket&) {
         if (S::Method(r) == "SETUP") {
           return S::Ok(r, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 77\r\n");
         }
         return S::Ok(r);
       },
       "SETUP: server chose interleaved transport \"RTP/AVP/TCP;unicast;interleaved=0-1\", not UDP",
       {"DESCRIBE", "SETUP"}},
      {"SETUP answered without client_port",
       [](const rtsp::MessageHead& r, QTcpSocket&) {
         // No Transport header at all, which is why the expected error quotes an empty transport.
         if (S::Method(r) == "SETUP") return S::Ok(r, "Session: 77\r\n");
         return S::Ok(r);
       },
       "SETUP: transport \"\" names no client_port",
       {"DESCRIBE", "SETUP"}},
      {"a huge Content-Length, then the server leaves",
       [](const rtsp::MessageHead& r, QTcpSocket& c) {
         // Promises 10^12 bytes but sends only 16 MiB. The pull must read and drop the body as it
         // comes, and report the early end.
         const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + r.Header("cseq") +
                                  "\r\nContent-Length: 1000000000000\r\n\r\n";
         c.write(head.data(), static_cast<qint64>(head.size()));
         const QByteArray chunk(1 << 20, 'b');
         for (int i = 0; i < 16; ++i) c.write(chunk);
         // Qt closes only after the pending bytes are written, so the client gets the chunks
         // before the end of the stream.
         c.disconnectFromHost();
         return std::string();
       },
       "discard body: EOF",
       {"DESCRIBE"}},
      {"a status line without end",
       [](const rtsp::MessageHead&, QTcpSocket&) { return std::string(20000, 'R'); },
       "read status: line longer than 8192 bytes",
       {"DESCRIBE"}},
  };
}

TEST_P(PullScripted, EndsTheSessionWithAClearError) {
  const ScriptCase c = Cases()[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  ScriptedServer server(c.script);
  ASSERT_TRUE(server.Listening());
  StdoutCapture out;
  PullPeriods p = PullRun::fast();
  // Brings the first OPTIONS after about 50 ms, which the 454 case depends on.
  p.keepalive = std::chrono::milliseconds(50);
  // Keeps the wait at a real second, so the recorded methods can be compared before a retry adds
  // another DESCRIBE.
  p.backoffDivisor = 1;  // one session is enough
  PullRun pull(server.Addr(), p);
  const std::string line = "[videofeed] session ended: " + c.ended + "; retrying in 1s";
  ASSERT_TRUE(WaitUntil([&] { return HasLine(out, line); }, 20000)) << Dump(out);
  EXPECT_EQ(server.Methods(), c.methods);
  EXPECT_TRUE(WaitUntil([&] { return pull.Status().lastError == c.ended; }, 5000))
      << pull.Status().lastError;
  // Only a case that gets as far as PLAY, with three or more methods, may print the PLAY line.
  EXPECT_FALSE(HasPrefix(out, "[videofeed] PLAY ok") && c.methods.size() < 3) << Dump(out);
}

INSTANTIATE_TEST_SUITE_P(Cases, PullScripted, ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const auto& info) {
                           std::string n = Cases()[static_cast<std::size_t>(info.param)].name;
                           for (char& ch : n) {
                             // Test names may hold only letters, digits and underscores:
                             // "keep-alive answered 454" becomes "keep_alive_answered_454".
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(Pull, ASetupWithoutSessionPlaysWithoutOne) {
  ScriptedServer server([](const rtsp::MessageHead& r, QTcpSocket&) {
    if (ScriptedServer::Method(r) == "SETUP") {
      // Echoes the client's transport and adds server ports, but leaves out the Session header.
      return ScriptedServer::Ok(r, "Transport: " + r.Header("transport") + ";server_port=1-2\r\n");
    }
    return ScriptedServer::Ok(r);
  });
  StdoutCapture out;
  PullRun pull(server.Addr());
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() >= 3; }));
  const auto& reqs = server.Requests();
  EXPECT_EQ(reqs[0].StartLine, "DESCRIBE rtsp://" + server.Addr() + "/stream RTSP/1.0");
  EXPECT_EQ(reqs[0].Header("accept"), "application/sdp");
  EXPECT_EQ(reqs[0].Header("cseq"), "1");
  // The DESCRIBE answer here has no body, so "streamid=0" cannot have come from a session
  // description.
  EXPECT_EQ(reqs[1].StartLine, "SETUP rtsp://" + server.Addr() + "/stream/streamid=0 RTSP/1.0");
  EXPECT_EQ(reqs[1].Header("cseq"), "2");
  EXPECT_EQ(reqs[2].StartLine, "PLAY rtsp://" + server.Addr() + "/stream RTSP/1.0");
  // Without a session id the header must be left out entirely, not sent empty.
  EXPECT_EQ(reqs[2].Headers.count("session"), 0u);
  ASSERT_TRUE(WaitUntil([&] { return HasPrefix(out, "[videofeed] PLAY ok"); }));
  EXPECT_TRUE(HasPrefix(out, "[videofeed] PLAY ok — RTP → 127.0.0.1:"));
  const auto lines = out.Lines();
  EXPECT_NE(lines.back().find("(session=\"\")"), std::string::npos) << lines.back();
  pull.run().Stop();
  EXPECT_EQ(out.Lines().back(), "[videofeed] shutting down");
}

}  // namespace
}  // namespace quibo::videofeed
