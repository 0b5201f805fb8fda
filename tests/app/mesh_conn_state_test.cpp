// The gateway connection state, its stored-scan states, and the short port and peer texts.
#include "mesh_fixture.h"
#include "quibo-gui/kit/palette.h"
#include "quibo-gui/mesh/node_cells.h"
#include "sensormesh/serial.h"

namespace quibo::gui::testing {
namespace {

// The device prefixes "/dev/cu.", "/dev/tty." and "\\.\" go, but "tty" goes only when a dot
// follows it: /dev/tty.usbserial gives usbserial, while /dev/ttyACM0 keeps ttyACM0. Plain COM
// names and the empty string come back unchanged.
TEST(MeshShortPort, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"COM3", "COM3"},         {"COM10", "COM10"},     {"/dev/cu.usbmodem1101", "usbmodem1101"},
      {"/dev/ttyACM0", "ttyACM0"}, {"/dev/tty.usbserial", "usbserial"}, {"\\\\.\\COM12", "COM12"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(meshShortPort(in), want) << in;
}

// A name wins over the address. Without one the label takes the first eight characters of the
// address, three octets, so C4:DE:E2:11:22:33 gives C4:DE:E2; a shorter address such as C4:DE is
// used whole.
TEST(MeshPeerLabel, NameOrShortID) {
  EXPECT_EQ(meshPeerLabel(MeshPeer{"Dock gw", "C4:DE:E2:11:22:33", "", 0}), "Dock gw");
  EXPECT_EQ(meshPeerLabel(MeshPeer{"", "C4:DE:E2:11:22:33", "", 0}), "gateway C4:DE:E2");
  EXPECT_EQ(meshPeerLabel(MeshPeer{"", "C4:DE", "", 0}), "gateway C4:DE");
}

// A scan alone never reads as connected: even ScanFound stays "searching", because finding a port
// is not yet a running link. ScanNoResponse is "searching" too, as the port did open; the other
// three outcomes are "blocked".
TEST(MeshScanState, Table) {
  struct Case {
    sensormesh::ScanOutcome outcome;
    const char *state, *title, *subtitle;
  };
  const Case cases[] = {
      {sensormesh::ScanNoPorts, "blocked", "No gateway detected", "No companion node on USB."},
      {sensormesh::ScanPermissionDenied, "blocked", "Permission denied",
       "Gateway at ttyUSB0 can't be opened."},
      {sensormesh::ScanNoResponse, "searching", "No response",
       "Port ttyUSB0 opened but isn't answering."},
      {sensormesh::ScanOpenFailed, "blocked", "Can't open gateway", "Found ttyUSB0 but it won't open."},
      {sensormesh::ScanFound, "searching", "Searching…",
       "Probing USB serial ports for a companion gateway…"},
  };
  for (const Case& c : cases) {
    // Every row gets the same port, so the subtitles also show which outcomes name it, in its
    // short form ttyUSB0, and that ScanNoPorts and ScanFound leave it out.
    const MeshConnStatus s = meshScanState(sensormesh::GatewayScan{c.outcome, "/dev/ttyUSB0", {}});
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.subtitle, c.subtitle);
    EXPECT_FALSE(s.mono);
  }
}

struct MeshConnStateTest : MeshFixture {
  void SetUp() override {
    MeshFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would use a window state that may not exist.
    if (HasFatalFailure()) return;
    ensureMeshModel(*ui);
    // A fixed limit in place of the one derived from the poll interval lets the rows below sit
    // exactly on the boundary: 24 s still counts as connected, 24 s and 1 ns as lost.
    ui->mesh->bleLiveness = [] { return std::chrono::seconds(24); };
  }
};

// The first matching row wins.
TEST_F(MeshConnStateTest, Rows) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool paused, started, scanning, bleSelected, peer;
    std::string source;
    std::chrono::nanoseconds frameAge;  // negative: no frame yet
    // True stores a default-constructed scan, which reads as "No gateway detected" in row 8.
    bool scan;
    const char *state, *title, *subtitle;
    Rgba colour;
    bool mono;
  };
  // The marker is negative because an age of zero would be a real one, a frame heard just now.
  const std::chrono::nanoseconds none = -1ns;
  // The number in each name is the rule expected to match, and several rows also meet later rules
  // to pin the order. Row 1 has a gateway source, a Bluetooth scan and a stored scan, yet paused
  // wins; the first row 7 has a stored scan, yet the live USB source wins. Two rows with one
  // number are two ways into the same rule.
  const Case cases[] = {
      {"1 paused after a start", true, true, true, true, false, "gateway COM3", none, true,
       "disconnected", "Gateway disconnected", "USB link paused — reconnect the companion node.",
       colDanger, false},
      {"2 paused, never started", true, false, false, false, false, "", none, false, "idle",
       "Gateway disconnected", "Connect the companion node over USB to begin.", colDanger, false},
      {"3 scanning Bluetooth", false, true, true, true, false, "", none, false, "searching",
       "Scanning Bluetooth…", "Looking for a gateway advertising over Bluetooth…", colAmber, false},
      {"4 Bluetooth without a peer", false, true, false, true, false, "gateway BLE x", none, false,
       "ble_pending", "Bluetooth", "Select a gateway to connect over Bluetooth.", colAmber, false},
      {"5 Bluetooth silent past the limit", false, true, false, true, true, "gateway BLE Dock",
       24s + 1ns, false, "reconnecting", "Reconnecting…",
       "Dock · Bluetooth link lost — re-establishing", colAmber, true},
      {"6 Bluetooth exactly at the limit", false, true, false, true, true, "gateway BLE Dock", 24s,
       false, "connected", "Gateway connected", "Dock · MeshCore companion · Bluetooth", colGreen,
       true},
      {"6 Bluetooth before any frame", false, true, false, true, true, "gateway BLE Dock", none,
       false, "connected", "Gateway connected", "Dock · MeshCore companion · Bluetooth", colGreen,
       true},
      {"7 USB on /dev", false, true, false, false, false, "gateway /dev/ttyUSBfake0", none, true,
       "connected", "Gateway connected", "ttyUSBfake0 · MeshCore companion · USB-CDC", colGreen,
       true},
      {"7 USB on COM10", false, true, false, false, false, "gateway COM10", none, false,
       "connected", "Gateway connected", "COM10 · MeshCore companion · USB-CDC", colGreen, true},
      {"8 stored scan", false, true, false, false, false, "searching for gateway…", none, true,
       "blocked", "No gateway detected", "No companion node on USB.", colDanger, false},
      {"9 searching", false, true, false, false, false, "searching for gateway…", none, false,
       "searching", "Searching…", "Probing USB serial ports for a companion gateway…", colAmber,
       false},
      {"10 otherwise", false, true, false, false, false, "disconnected — reconnecting…", none,
       false, "disconnected", "Gateway disconnected",
       "USB link lost — reconnect the companion node.", colDanger, false},
  };
  // All rows share this one state, so each pass must store every input; one left out would carry
  // over from the row before.
  MeshState& m = *ui->mesh;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m.paused.store(c.paused);
    m.started.store(c.started);
    m.bleScanning.store(c.scanning);
    m.bleSelected.store(c.bleSelected);
    m.blePeer.store(c.peer ? std::make_shared<const MeshPeer>(MeshPeer{"Dock", "AA", "", 0}) : nullptr);
    m.model.load()->SetSource(c.source);
    // lastFrame holds a wall time in nanoseconds, with 0 for no frame yet. The 1 ns margin of row
    // 5 works only if the fixture's clock stands still between this store and the read in
    // meshConnState.
    m.lastFrame.store(c.frameAge < 0ns ? 0 : clock.WallNanos() - c.frameAge.count());
    m.lastScan.store(c.scan ? std::make_shared<const sensormesh::GatewayScan>() : nullptr);
    const MeshConnStatus s = meshConnState(*ui);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.subtitle, c.subtitle);
    EXPECT_EQ(s.colour, c.colour.q());
    EXPECT_EQ(s.mono, c.mono);
  }
}

// A USB link as the connect loop names it, from the port that the system's lister gives on each
// system: every one reads as connected, with the short port in the subtitle.
TEST_F(MeshConnStateTest, USBLinkIsConnectedOnEverySystem) {
  struct Case {
    const char *system, *portName, *location, *shortPort;
  };
  const Case cases[] = {
      {"linux", "ttyACM0", "/dev/ttyACM0", "ttyACM0"},
      {"linux", "ttyUSB0", "/dev/ttyUSB0", "ttyUSB0"},
      {"macos", "cu.usbmodem1101", "/dev/cu.usbmodem1101", "usbmodem1101"},
      {"macos", "tty.usbserial-0001", "/dev/tty.usbserial-0001", "usbserial-0001"},
      {"windows", "COM3", "\\\\.\\COM3", "COM3"},
      {"windows", "COM12", "\\\\.\\COM12", "COM12"},
  };
  MeshState& m = *ui->mesh;
  // Paused is checked before the source, so a paused state would read as disconnected or idle
  // whatever port is named.
  m.paused.store(false);
  m.started.store(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.portName);
    const std::string port = sensormesh::serialPortLocation(c.portName, c.location);
    // The "gateway " prefix is what marks the source as a live link; "searching for gateway…" in
    // the rows above does not count as one.
    m.model.load()->SetSource("gateway " + port);
    const MeshConnStatus s = meshConnState(*ui);
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.title, "Gateway connected");
    EXPECT_EQ(s.subtitle, std::string(c.shortPort) + " · MeshCore companion · USB-CDC");
    // This separate check on the source text has to agree with the state shown for the same
    // source.
    EXPECT_TRUE(meshSrcConnected(m.model.load()->SourceStr()));
  }
}

// Both are lower bounds and the larger one rules: with a 4 s poll three polls make 12 s, so 15 s
// would apply; with an 8 s poll the limit must be at least 24 s.
TEST(MeshBLELiveness, ThreePollsAtLeastFifteenSeconds) {
  using namespace std::chrono_literals;
  EXPECT_GE(meshBLELiveness(), 15s);
  EXPECT_GE(meshBLELiveness(), sensormesh::PollInterval() * 3);
}

}  // namespace
}  // namespace quibo::gui::testing
