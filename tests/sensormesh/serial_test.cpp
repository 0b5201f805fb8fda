// Discovery and the serial link against a fake radio on a socat pseudo-terminal pair.

#include "sensormesh/serial.h"

#include <QSerialPort>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "sensormesh/link.h"
#include "support/fake_radio.h"
#include "support/mesh_frames.h"
#include "support/tools.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;
using testsupport::FakeRadio;
using testsupport::FakeRadioConfig;
using testsupport::SocatPty;
using Answer = FakeRadioConfig::Answer;
using namespace std::chrono_literals;

// Answer windows: long enough for a loaded machine when the radio answers at once; a late
// radio answers well after the window.
constexpr auto kWindow = 3000ms;

// The port list is captured by value, so the returned config can outlive the caller's vector. Open
// is left unset, which means a scan uses the real opener unless a test replaces it.
ScanConfig scanOf(std::vector<std::string> ports, std::chrono::milliseconds window = kWindow) {
  ScanConfig cfg;
  cfg.Window = window;
  cfg.ListPorts = [ports]() -> Result<std::vector<std::string>> { return ports; };
  return cfg;
}

// ASSERT_TRUE returns from the enclosing function, so this works only directly in a test body or
// another function returning void.
#define REQUIRE_PTY(pty)                                     \
  QUIBO_REQUIRE_TOOL("socat");                               \
  ASSERT_TRUE((pty).Ok()) << (pty).Error()

TEST(Discovery, AnswerKinds) {
  // Self info or device info alone proves a gateway; a bare OK does not. The late case answers
  // correctly but 800 ms after its window has closed, so it must count as silence.
  const struct {
    Answer answer;
    int delayMs;
    ScanOutcome want;
  } cases[] = {
      {Answer::SelfInfo, 0, ScanFound},
      {Answer::DeviceInfo, 0, ScanFound},
      {Answer::OkOnly, 0, ScanNoResponse},
      {Answer::SelfInfo, 1200, ScanNoResponse},  // after a 400 ms window
      {Answer::Silent, 0, ScanNoResponse},
  };
  for (const auto& c : cases) {
    SocatPty pty;
    REQUIRE_PTY(pty);
    FakeRadioConfig rc;
    rc.answer = c.answer;
    rc.answerDelayMs = c.delayMs;
    FakeRadio radio(pty.RadioPath(), rc);
    ASSERT_TRUE(radio.Opened()) << radio.OpenError();
    // Cases that should succeed get the long window, which costs nothing because the scan ends on
    // the answer. Silent ones always wait the window out, so theirs is short.
    const auto window = c.delayMs > 0 ? 400ms : (c.want == ScanFound ? kWindow : 300ms);
    const GatewayScan s = scanForGateway(scanOf({pty.HostPath()}, window));
    EXPECT_EQ(s.Outcome, c.want) << static_cast<int>(c.answer) << " delay " << c.delayMs << "\n" << radio.Dump();
    // The port is reported even when nothing answered, since the user message depends on knowing
    // which port was tried.
    EXPECT_EQ(s.Port, pty.HostPath());
    // The probe sent app-start "probe" and a device query.
    ASSERT_TRUE(radio.WaitForCommands([](const auto& cmds) { return cmds.size() >= 2; })) << radio.Dump();
    const auto cmds = radio.Commands();
    EXPECT_EQ(mf::WireOut(cmds[0]), Bytes(cmdAppStart("probe")));
    EXPECT_EQ(mf::WireOut(cmds[1]), Bytes(cmdDeviceQuery()));
  }
}

TEST(Discovery, SilentRespondingSilentProbesTwo) {
  SocatPty a, b, c;
  REQUIRE_PTY(a);
  ASSERT_TRUE(b.Ok() && c.Ok());
  FakeRadioConfig silent;
  silent.answer = Answer::Silent;
  FakeRadio ra(a.RadioPath(), silent), rb(b.RadioPath()), rc(c.RadioPath(), silent);
  // The first name does not look like a USB serial device and is passed over. Of the rest, the
  // silent port is tried first, the second answers, and the scan ends there without touching the
  // third.
  auto cfg = scanOf({"/dev/ttyS0-not-usb", a.HostPath(), b.HostPath(), c.HostPath()});
  cfg.Window = kWindow;
  const GatewayScan s = scanForGateway(cfg);
  EXPECT_EQ(s.Outcome, ScanFound);
  EXPECT_EQ(s.Port, b.HostPath());
  EXPECT_EQ(ra.Commands().size(), 2u);
  EXPECT_TRUE(rc.Commands().empty());  // never probed
}

TEST(Discovery, PortHeldOpenIsPermissionDenied) {
  SocatPty pty;
  REQUIRE_PTY(pty);
  // Qt's serial port takes a lock file; a second open of the same port is refused with its
  // permission error (seen through the real opener, not a stub).
  auto held = OpenSerialPort(pty.HostPath(), 115200);
  // held has to stay alive until the scan is over: destroying it would close the port and release
  // the lock, and the scan would then get in.
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  const GatewayScan s = scanForGateway(scanOf({pty.HostPath()}));
  EXPECT_EQ(s.Outcome, ScanPermissionDenied) << (s.Err ? s.Err->Message() : "");
  ASSERT_TRUE(s.Err.has_value());
  EXPECT_TRUE(isPermissionDenied(*s.Err));
  EXPECT_EQ(gatewayScanMessage(s, "linux"),
            "Gateway found at " + pty.HostPath() +
                " but permission denied. Add your user to the dialout group: sudo usermod -aG dialout "
                "$USER, then log out and back in. (Quick one-off: sudo chmod 666 " + pty.HostPath() + ".)");
}

TEST(Discovery, OrderAndFailuresThroughTheOpener) {
  SocatPty pty;
  REQUIRE_PTY(pty);
  FakeRadioConfig silent;
  silent.answer = Answer::Silent;
  FakeRadio radio(pty.RadioPath(), silent);
  auto cfg = scanOf({"ttyUSB-denied", pty.HostPath(), "ttyUSB-missing"}, 300ms);
  // The errors carry the same kinds as real ones, ErrPortPermission and ErrPortOpen. Only the pty
  // goes through the real opener, so one scan can mix a refused, a silent and a missing port.
  cfg.Open = [](const std::string& port, int baud) -> Result<std::unique_ptr<QSerialPort>> {
    if (port == "ttyUSB-denied") return Error::New("open ttyUSB-denied: Permission denied", &ErrPortPermission);
    if (port == "ttyUSB-missing") return Error::New("open ttyUSB-missing: No such file", &ErrPortOpen);
    return OpenSerialPort(port, baud);
  };
  // Permission denied first, then silent: the denied port.
  GatewayScan s = scanForGateway(cfg);
  // The refused port outranks both the silent one and the missing one, because it is the failure
  // the user can act on.
  EXPECT_EQ(s.Outcome, ScanPermissionDenied);
  EXPECT_EQ(s.Port, "ttyUSB-denied");
  // Silent, then open-failed: no response from the silent one.
  cfg.ListPorts = [&]() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{pty.HostPath(), "ttyUSB-missing"};
  };
  s = scanForGateway(cfg);
  EXPECT_EQ(s.Outcome, ScanNoResponse);
  EXPECT_EQ(s.Port, pty.HostPath());
  EXPECT_EQ(gatewayScanMessage(s, "linux"), "Gateway port opened but no valid response — check the gateway firmware.");
  // Only the failed one.
  cfg.ListPorts = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"ttyUSB-missing"}); };
  s = scanForGateway(cfg);
  EXPECT_EQ(s.Outcome, ScanOpenFailed);
  EXPECT_EQ(gatewayScanMessage(s, "linux"),
            "Gateway found at ttyUSB-missing but could not be opened: open ttyUSB-missing: No such file.");
}

TEST(Discovery, NoCandidatesAndListingFailure) {
  // Both names are filtered out before any open, so the result is the same as for an empty list. A
  // listing that fails is different: it reports ScanOpenFailed with an empty port and keeps the
  // listing's own error.
  ScanConfig cfg = scanOf({"/dev/ttyS0", "/dev/lp0"});
  GatewayScan s = scanForGateway(cfg);
  EXPECT_EQ(s.Outcome, ScanNoPorts);
  EXPECT_EQ(gatewayScanMessage(s, "linux"), "No gateway detected — check the USB cable/connection.");
  cfg.ListPorts = []() -> Result<std::vector<std::string>> { return Error::New("enumerate: no sysfs"); };
  s = scanForGateway(cfg);
  EXPECT_EQ(s.Outcome, ScanOpenFailed);
  EXPECT_EQ(s.Port, "");
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->Message(), "enumerate: no sysfs");
  // Without an error the message leaves out the reason after the colon, and outside Linux the
  // permission text drops the dialout advice. A found gateway needs no message, hence the empty
  // string.
  EXPECT_EQ(gatewayScanMessage({ScanOpenFailed, "COM3", std::nullopt}, "windows"),
            "Gateway found at COM3 but could not be opened.");
  EXPECT_EQ(gatewayScanMessage({ScanPermissionDenied, "COM3", std::nullopt}, "windows"),
            "Gateway found at COM3 but permission denied — check the serial port's access permissions.");
  EXPECT_EQ(gatewayScanMessage({ScanFound, "COM3", std::nullopt}, "windows"), "");
}

// A port whose open never returns holds the scan no longer than its open limit: the scan goes
// on to the next port and reports the stuck one as not opened.
TEST(Discovery, AnOpenThatNeverReturnsIsGivenUpAfterItsLimit) {
  // The promise stands in for a driver that never comes back; it is fulfilled only after the scan
  // has returned, so the scan cannot owe its return to it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> opens{0};
  ScanConfig cfg = scanOf({"COM1", "COM2"}, 50ms);
  cfg.OpenLimit = 200ms;
  // The future is captured by value, so a copy of the opener keeps the shared state alive by
  // itself. opens is a reference to a local and is touched only before the wait, which matters
  // because the COM1 call can still be blocked when the scan gives up on it.
  cfg.Open = [released, &opens](const std::string& port, int) -> Result<std::unique_ptr<QSerialPort>> {
    ++opens;
    // As wine's COM1 over /dev/ttyS0; the wait ends anyway, so that a scan without a limit
    // fails here instead of hanging.
    if (port == "COM1") released.wait_for(20s);
    return Error::New("open " + port + ": No such file", &ErrPortOpen);
  };
  const GatewayScan s = scanForGateway(cfg);
  // Lets the abandoned COM1 open finish now instead of sleeping out its 20 s.
  release->set_value();
  EXPECT_EQ(s.Outcome, ScanOpenFailed);
  // Both ports failed to open, and the first in list order is the one reported.
  EXPECT_EQ(s.Port, "COM1");
  ASSERT_TRUE(s.Err.has_value());
  // The wait in the text is 650 ms although OpenLimit is 200 ms, so the message does not simply
  // repeat the configured limit.
  EXPECT_EQ(s.Err->Message(), "open COM1: no answer from the port within 650 ms");
  EXPECT_EQ(opens.load(), 2);  // COM2 was still probed
}

TEST(Discovery, SerialDeviceNames) {
  // The match is case-sensitive and works with or without the /dev/ prefix: COM7 and ttyUSB0 pass,
  // com7 and ttyusb0 do not.
  for (const char* yes : {"/dev/cu.usbmodem1101", "/dev/tty.usbserial-0001", "ttyUSB0", "/dev/ttyACM1", "COM7"})
    EXPECT_TRUE(looksLikeSerialDevice(yes)) << yes;
  for (const char* no : {"/dev/ttyS0", "com7", "ttyusb0", "/dev/rfcomm0", ""})
    EXPECT_FALSE(looksLikeSerialDevice(no)) << no;
}

// What QSerialPortInfo gives on each system (portName, systemLocation) and the name the scan lists.
TEST(Discovery, PortsAreListedByTheirSystemLocation) {
  // system only labels a failure. serialPortLocation is not told the platform and has to choose
  // from the two strings: \\.\COM3 becomes COM3, while a /dev path is kept whole, since the bare
  // portName would lose its directory.
  struct Case {
    const char *system, *portName, *location, *want;
  };
  const Case cases[] = {
      {"linux", "ttyACM0", "/dev/ttyACM0", "/dev/ttyACM0"},
      {"linux", "ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"macos", "cu.usbmodem1101", "/dev/cu.usbmodem1101", "/dev/cu.usbmodem1101"},
      {"macos", "tty.usbserial-0001", "/dev/tty.usbserial-0001", "/dev/tty.usbserial-0001"},
      {"windows", "COM3", "\\\\.\\COM3", "COM3"},
      {"windows", "COM12", "\\\\.\\COM12", "COM12"},
  };
  for (const Case& c : cases) {
    const std::string got = serialPortLocation(c.portName, c.location);
    EXPECT_EQ(got, c.want) << c.system << " " << c.portName;
    EXPECT_TRUE(looksLikeSerialDevice(got)) << got;
  }
}

TEST(Discovery, ClassifyTable) {
  // After the name the flags read: opened, permission denied, answered. The last probe has none of
  // them and no error, and is treated as if there had been no port.
  const portProbe silent{"s", true, false, false, std::nullopt};
  const portProbe answered{"r", true, false, true, std::nullopt};
  const portProbe denied{"d", false, true, false, Error::New("denied", &ErrPortPermission)};
  const portProbe failed{"f", false, false, false, Error::New("gone")};
  const portProbe nothing{"n", false, false, false, std::nullopt};
  // Ranking, whatever the probe order: answered, denied, silent, failed. Denied and silent appear
  // in both orders to show that position does not decide between kinds; the reported port belongs
  // to the winning probe.
  const struct {
    std::vector<portProbe> probes;
    ScanOutcome want;
    std::string port;
  } cases[] = {
      {{}, ScanNoPorts, ""},
      {{silent, answered}, ScanFound, "r"},
      {{denied, silent}, ScanPermissionDenied, "d"},
      {{silent, denied}, ScanPermissionDenied, "d"},
      {{failed, silent}, ScanNoResponse, "s"},
      {{failed}, ScanOpenFailed, "f"},
      {{nothing}, ScanNoPorts, ""},
  };
  for (const auto& c : cases) {
    const GatewayScan s = classifyScan(c.probes);
    EXPECT_EQ(s.Outcome, c.want);
    EXPECT_EQ(s.Port, c.port);
  }
}

// RunSerialStop on a thread of its own (its own event loop), stopped through the scope.
class SerialLink : public ::testing::Test {
 protected:
  // The links use the process's outbound queue: each test starts and ends with it empty.
  SerialLink() { outbound().Drain(); }
  // Also the cleanup when an ASSERT leaves a test early. The link's thread uses the members
  // through this, so it has to end before they are destroyed; the queue is drained after that,
  // when the link can no longer use it.
  ~SerialLink() override {
    stopLink();
    outbound().Drain();
  }

  // Call at most once per test: result_ can be fulfilled only once. Set opts_ beforehand, because
  // the new thread reads it without a lock. The frame callback feeds the model first and counts
  // second, so a frame counted in frames_ is already in model_.
  void run(const std::string& port) {
    thread_.reset(QThread::create([this, port] {
      result_.set_value(RunSerialStop(port, 115200, model_, [this](const Frame& f) {
        model_.Ingest(f);
        ++frames_;
      }, stop_, opts_));
    }));
    thread_->start();
  }
  // Gives the error RunSerialStop ended with, or nullopt if it has not returned within ms. Since
  // every ending carries an error, an empty result can only mean a timeout. Call it once per test,
  // as a promise hands out its future a single time.
  std::optional<Error> wait(int ms = 20000) {
    auto fut = result_.get_future().share();
    if (fut.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return std::nullopt;
    thread_->wait();
    return fut.get();
  }
  // May follow a test's own Cancel, as it does in the destructor after most tests. thread_ is null
  // when the test ended before run().
  void stopLink() {
    stop_->Cancel();
    if (thread_) thread_->wait(30000);
  }

  Model model_{600};
  ScopePtr stop_ = Scope::NewRoot();
  SerialLinkOptions opts_;
  std::unique_ptr<QThread> thread_;
  // Carries the link's final error from its thread to wait().
  std::promise<Error> result_;
  // Atomic because the link's thread counts while the test thread prints it in failure messages.
  std::atomic<int> frames_{0};
};

TEST_F(SerialLink, HandshakeFramesIntoTheModelAndStop) {
  SocatPty pty;
  REQUIRE_PTY(pty);
  const auto gw = mf::KeyOf(0x11, 0x22, 0x33), buoy = mf::KeyOf(0xb0, 0x01, 0x02);
  FakeRadioConfig rc;
  mf::SelfInfoSpec si;
  si.key = gw;
  si.name = "gw";
  si.lat = 50.5;
  si.lon = 7.25;
  rc.selfInfo = mf::SelfInfo(si);
  // Maps a command's first byte to the frames sent back in order. Here 0x04 gets the contact
  // between a frame starting with 2 and one starting with 4. The contact's position is 0, 0, so a
  // real position for the buoy can come only from telemetry.
  rc.replies[0x04] = {{2, 1, 0, 0, 0}, mf::Contact({buoy, advTypeSensor, "buoy-1", 0, 0, 3}), {4, 0, 0, 0, 0}};
  rc.replies[0x14] = {mf::Battery(4012)};
  FakeRadio radio(pty.RadioPath(), rc);
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();
  run(pty.HostPath());

  // The handshake, in order.
  ASSERT_TRUE(radio.WaitForCommands([](const auto& c) { return c.size() >= 7; })) << radio.Dump();
  const auto cmds = radio.Commands();
  const std::vector<int> want{0x01, 0x06, 0x3A, 0x07, 0x16, 0x04, 0x14};
  // at() makes an empty command throw instead of reading past its end.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cmds[i].at(0), want[i]) << radio.Dump();
  EXPECT_EQ(mf::WireOut(cmds[0]), cmdAppStart("tolvarine-harness"));

  // Noise, then a telemetry push with a fixed position split over two writes.
  radio.PushRaw({'x', 'y', 0});
  const Bytes wire = mf::Wire(mf::Telemetry(buoy, mf::Cat({mf::LppTemp(14.5), mf::LppVolt(371),
                                                           mf::LppGPSHP(54.1, 10.2), mf::LppFix(true, 2)})));
  // The first piece stops inside the frame, so the link has to keep a partial frame until the rest
  // arrives, besides skipping the noise before it.
  radio.PushRaw(Bytes(wire.begin(), wire.begin() + 5));
  radio.PushRaw(Bytes(wire.begin() + 5, wire.end()));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        // HasTelem comes from the pushed telemetry and HasKey from the contact reply. They can
        // arrive in either order, so the wait ends only when one node has both; the node is found
        // by its first three key bytes in hex, b0 01 02.
        auto s = model_.Snapshot();
        for (const auto& n : s.Nodes)
          if (n.Pub == "b00102" && n.HasTelem && n.HasKey) return true;
        return false;
      },
      20000))
      << "frames " << frames_ << "\n" << radio.Dump();
  auto self = model_.SelfNode();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Name, "gw");
  EXPECT_DOUBLE_EQ(self->Lat, 50.5);
  // The battery reply is separate from the telemetry and may come later, so it gets its own wait.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return model_.SelfNode()->HasBatt; }, 20000));
  EXPECT_EQ(model_.SelfNode()->BatteryMV, 4012);
  Node buoyNode;
  for (const auto& n : model_.Snapshot().Nodes)
    if (n.Pub == "b00102") buoyNode = n;
  EXPECT_EQ(buoyNode.Name, "buoy-1");
  EXPECT_TRUE(buoyNode.HasPos);
  EXPECT_NEAR(buoyNode.Lat, 54.1, 1e-7);
  // Telemetry carries volts in hundredths and the model keeps millivolts: 371 is 3.71 V, so 3710.
  EXPECT_EQ(buoyNode.BatteryMV, 3710);
  EXPECT_DOUBLE_EQ(buoyNode.Temp, 14.5);

  // A radio text command goes out as its line, no header; a command posted from this thread
  // wakes the link's writer.
  ASSERT_TRUE(Send(CliCmd("set name buoy-hub")));
  ASSERT_TRUE(radio.WaitForCommands([](const auto& c) {
    for (const auto& x : c)
      if (std::string(x.begin(), x.end()) == "set name buoy-hub") return true;
    return false;
  })) << radio.Dump();

  // A requested stop must come back as ErrLinkStopped; a lost port gives ErrPortIO instead, and
  // callers can tell the two apart.
  stop_->Cancel();
  auto err = wait();
  ASSERT_TRUE(err.has_value()) << "RunSerialStop did not return after stop";
  EXPECT_TRUE(err->Is(ErrLinkStopped)) << err->Message();
  // The link is over: another may start.
  BoundedQueue<Bytes> q(4);
  FakeClock clock;
  // cfg holds raw pointers to the loop and the queue, so both are declared before it and outlive
  // it. The queue of its own keeps this link off the process's outbound queue, and Write reports
  // success at once without any port.
  std::unique_ptr<LinkLoop> loop = NewQtLinkLoop();
  LinkConfig cfg;
  cfg.M = &model_;
  cfg.Loop = loop.get();
  cfg.Queue = &q;
  cfg.Write = [](const Bytes&, std::function<void(Result<void>)> d) { d({}); };
  EXPECT_TRUE(StartLink(cfg).has_value());
}

// The whole road: the scan finds the radio, the link handshakes and polls, the model fills with
// the nodes' positions, battery and telemetry, and stop ends every task.
TEST_F(SerialLink, GatewayOnAPseudoTerminal) {
  SocatPty pty;
  REQUIRE_PTY(pty);
  const auto buoy = mf::KeyOf(0xb0, 0x01, 0x02), rpt = mf::KeyOf(0xc0, 0x01, 0x02);
  FakeRadioConfig rc;
  // Unlike in the handshake test, the contacts come without the frames starting with 2 and 4
  // around them, and must still reach the model.
  rc.replies[0x04] = {mf::Contact({buoy, advTypeSensor, "buoy-1", 0, 0, 3}),
                      mf::Contact({rpt, advTypeRepeater, "rpt-1", -33.5, 151.25, 3})};
  rc.replies[0x14] = {mf::Battery(3950)};
  rc.replies[0x27] = {mf::Telemetry(buoy, mf::Cat({mf::LppTemp(9.5), mf::LppVolt(402), mf::LppGPSHP(54.1, 10.2),
                                                    mf::LppFix(true, 2)}))};
  FakeRadio radio(pty.RadioPath(), rc);
  ASSERT_TRUE(radio.Opened()) << radio.OpenError();

  const GatewayScan scan = scanForGateway(scanOf({"/dev/ttyS0", pty.HostPath()}));
  ASSERT_EQ(scan.Outcome, ScanFound) << radio.Dump();
  ASSERT_EQ(scan.Port, pty.HostPath());
  // The radio keeps one log for the scan and the link, so the probe's commands have to be counted
  // before the link adds its own.
  const std::size_t probeCmds = radio.Commands().size();

  // Set before the link starts so that two polls take seconds; raised again below once they have
  // been seen.
  SetPollSeconds(1);
  // The scan must have closed the port by now: a second open of a held port would be refused by
  // its lock.
  run(scan.Port);
  // Handshake, then at least two polls (set time, get contacts, own telemetry each).
  ASSERT_TRUE(radio.WaitForCommands([&](const auto& c) {
    int polls = 0;
    // Skips the probe and the seven handshake commands, then counts the telemetry requests that
    // end each poll. With a two-command probe the count starts at index 9.
    for (std::size_t i = probeCmds + 7; i < c.size(); ++i) polls += c[i].at(0) == 0x27;
    return polls >= 2;
  })) << radio.Dump();
  SetPollSeconds(8);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto s = model_.Snapshot();
        bool b = false, r = false;
        for (const auto& n : s.Nodes) {
          // The repeater's position comes from its contact, the buoy's from the reply to 0x27, so
          // both paths must have run before the wait ends.
          b |= n.Pub == "b00102" && n.HasTelem && n.HasPos && n.HasBatt;
          r |= n.Pub == "c00102" && n.HasPos;
        }
        return b && r && model_.SelfNode() && model_.SelfNode()->HasBatt;
      },
      20000))
      << "frames " << frames_;
  for (const auto& n : model_.Snapshot().Nodes) {
    if (n.Pub == "b00102") {
      EXPECT_NEAR(n.Lat, 54.1, 1e-7);
      EXPECT_EQ(n.BatteryMV, 4020);
      EXPECT_DOUBLE_EQ(n.Temp, 9.5);
      EXPECT_EQ(n.Name, "buoy-1");
    }
    if (n.Pub == "c00102") {
      EXPECT_DOUBLE_EQ(n.Lon, 151.25);
    }
  }
  EXPECT_EQ(model_.SelfNode()->BatteryMV, 3950);

  stop_->Cancel();
  auto err = wait();
  ASSERT_TRUE(err.has_value()) << "RunSerialStop did not return after stop";
  EXPECT_TRUE(err->Is(ErrLinkStopped)) << err->Message();
  // Every task ended: no writer takes a new command off the queue.
  outbound().Drain();
  // The outbound queue belongs to the process, not to the link, so Send still succeeds and the
  // command simply stays queued. It is drained afterwards so that no later link sends it.
  ASSERT_TRUE(Send(cmdGetBattery()));
  EXPECT_EQ(outbound().Size(), 1u);
  outbound().Drain();
}

TEST_F(SerialLink, SocatKilledEndsTheLink) {
  SocatPty pty;
  REQUIRE_PTY(pty);
  FakeRadio radio(pty.RadioPath());
  run(pty.HostPath());
  // Waits for the whole handshake so that the pty goes away under a running link and not during
  // the open.
  ASSERT_TRUE(radio.WaitForCommands([](const auto& c) { return c.size() >= 7; })) << radio.Dump();
  pty.Kill();
  // Nothing calls stop here: the link has to notice the loss and return by itself, with ErrPortIO.
  auto err = wait(30000);
  ASSERT_TRUE(err.has_value()) << "RunSerialStop did not return after the pty went away";
  EXPECT_TRUE(err->Is(ErrPortIO)) << err->Message();
}

// A port whose writes fail after the first few, as an unplugged adapter's do.
class FailingPort : public QSerialPort {
 public:
  explicit FailingPort(int okWrites) : okWrites_(okWrites) {}

 protected:
  // QIODevice::write ends up here, and -1 is its error value. With okWrites 3 the first three
  // calls see 3, 2 and 1 and pass; the fourth sees 0 and fails, as does every later one, since the
  // counter keeps falling.
  qint64 writeData(const char* data, qint64 size) override {
    if (okWrites_-- <= 0) return -1;
    return QSerialPort::writeData(data, size);
  }

 private:
  int okWrites_;
};

TEST_F(SerialLink, WriteErrorEndsTheLink) {
  SocatPty pty;
  REQUIRE_PTY(pty);
  FakeRadio radio(pty.RadioPath());
  opts_.Open = [](const std::string& port, int baud) -> Result<std::unique_ptr<QSerialPort>> {
    // Three good writes are fewer than the seven handshake commands, so the failure comes without
    // the test sending anything.
    auto sp = std::make_unique<FailingPort>(3);
    sp->setPortName(QString::fromStdString(port));
    sp->setBaudRate(baud);
    if (!sp->open(QIODevice::ReadWrite)) return Error::New(sp->errorString().toStdString(), &ErrPortOpen);
    return std::unique_ptr<QSerialPort>(std::move(sp));
  };
  run(pty.HostPath());
  auto err = wait();
  ASSERT_TRUE(err.has_value()) << "RunSerialStop did not return after a failed write";
  EXPECT_TRUE(err->Is(ErrPortIO)) << err->Message();
  // rfind with position 0 tests for a prefix only; the text after it comes from the system and may
  // differ.
  EXPECT_EQ(err->Message().rfind("write " + pty.HostPath() + ": ", 0), 0u) << err->Message();
}

TEST_F(SerialLink, OpenErrorReturnsAtOnce) {
  // Needs no pty, since the real opener fails on the missing path. The error must arrive through
  // the same return value as a link that ended later.
  run("/nonexistent/ttyUSB9");
  auto err = wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrPortOpen)) << err->Message();
}

}  // namespace
}  // namespace quibo::sensormesh
