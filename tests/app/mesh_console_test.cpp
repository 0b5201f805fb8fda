// The console lines for readings, uploads and positions.
#include "mesh_fixture.h"
#include "protocol/geo.h"

namespace quibo::gui::testing {
namespace {

// The node ID is fixed, so each expected line carries a1b2c3, and no position is set, so it ends
// in a dash unless the channels hold a valid one.
protocol::SensorObservation obsOf(const std::string& kind,
                                  std::vector<protocol::SensorChannel> channels) {
  protocol::SensorObservation o;
  o.NodeID = "a1b2c3";
  o.Kind = kind;
  o.Channels = std::move(channels);
  return o;
}

// The kind picks a roster of channels printed in fixed order, with a dash for each one missing;
// channels outside it follow in the order they came. A kind without a roster and without extras
// prints "(no channels)". Latitude and longitude are never listed as channels but form the last
// part: 950000000 × 1e-7 is 95°, past the pole, so that position becomes a dash although its
// longitude is valid.
TEST(FormatTelemetryValues, Table) {
  struct Case {
    const char* what;
    std::string name;
    protocol::SensorObservation o;
    std::string want;
  };
  // Encoding real degrees here checks the round trip as well: the signs must come back as the
  // letters S and W.
  const auto [slat, slon] = protocol::EncodeGeoChannels(-33.8688, -151.2093);
  const Case cases[] = {
      {"gateway with one reading", "Dock",
       obsOf("gateway", {{"air_temp", "celsius", 21.5}}),
       "Dock a1b2c3 · air_temp 21.5 celsius, humidity —, pressure —, altitude — · —"},
      {"beacon roster, extra channel after it", "",
       obsOf("beacon", {{"satellites", "count", 9}, {"pressure", "hpa", 1013.2}}),
       "a1b2c3 · air_temp —, humidity —, pressure 1013.2 hpa, battery —, battery_volts —, "
       "significant_wave_height —, dominant_wave_period —, drift_speed —, heading —, "
       "satellites 9 count · —"},
      {"flags last without their types", "",
       obsOf("gateway", {{"role", "role", 1}, {"fix", "bool", 1}, {"humidity", "percent", 87}}),
       "a1b2c3 · air_temp —, humidity 87 percent, pressure —, altitude —, role 1, fix 1 · —"},
      {"unknown kind without channels", "", obsOf("weather", {}), "a1b2c3 · (no channels) · —"},
      {"last of two channels counts", "",
       obsOf("gateway", {{"air_temp", "celsius", 1}, {"air_temp", "celsius", 0.85}}),
       "a1b2c3 · air_temp 0.85 celsius, humidity —, pressure —, altitude — · —"},
      {"latitude out of range", "",
       obsOf("other", {{"latitude", "int32x1e-7", 950000000}, {"longitude", "int32x1e-7", 10}}),
       "a1b2c3 · (no channels) · —"},
      {"southern and western", "", obsOf("other", {slat, slon}),
       "a1b2c3 · (no channels) · 33.8688°S 151.2093°W"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTelemetryValues(c.name, c.o), c.want) << c.what;
}

struct MeshConsole : MeshFixture {};

// The cloud line's level and markers, by role, relay state, queue room and the server link.
TEST_F(MeshConsole, CloudUploadLineByRoleAndLink) {
  struct Case {
    const char* role;
    const char* state;
    bool queued;
    bool cloudUp;
    const char* level;
    const char* tail;
  };
  // The relay marker needs both the proxy role and a relay state of relaying or connecting, so a
  // relaying client and an idle proxy lack it. A full queue or a link that is down makes the line
  // a warning. When both hold, as in the last row, only the DROPPED marker shows, since nothing
  // was buffered.
  const Case cases[] = {
      {"proxy", "relaying", true, true, "info", " · —  (via drone relay)"},
      {"proxy", "relaying", true, false, "warn", " · —  (via drone relay)  (link down — buffering)"},
      {"proxy", "connecting", false, true, "warn",
       " · —  (via drone relay)  (DROPPED — forward queue full)"},
      {"client", "relaying", true, true, "info", " · —"},
      {"proxy", "idle", true, false, "warn", " · —  (link down — buffering)"},
      {"client", "idle", false, false, "warn", " · —  (DROPPED — forward queue full)"},
  };
  ensureMeshModel(*ui);
  // An observation without channels keeps the body of the line constant, so only the level and the
  // tail vary by row.
  const protocol::SensorObservation o = obsOf("other", {});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.state);
    ui->role = c.role;
    ui->setRelayState(c.state);
    ui->meshCloudUp.store(c.cloudUp);
    logCloudUpload(*ui, "a1b2c3", c.queued, o);
    // Lines pile up over the rows, so the newest one from "cloud" belongs to this row.
    const logLine l = linesFrom("cloud").back();
    EXPECT_EQ(l.lvl, c.level);
    EXPECT_EQ(l.msg, std::string("↑ a1b2c3 · (no channels)") + c.tail);
  }
}

TEST_F(MeshConsole, NamesComeFromTheModel) {
  EXPECT_EQ(meshNodeName(*ui, "112233"), "");  // no model yet
  ensureMeshModel(*ui);
  mf::ContactSpec dock{mf::KeyOf(0x11, 0x22, 0x33), 2, "Dock", 1, 2, 0x8A};
  // The contact frame has to come before the telemetry: it puts the name in the model under the
  // first three key bytes, 0x11 0x22 0x33, which is the ID 112233.
  meshOnFrame(*ui, frame(mf::Contact(dock)));
  EXPECT_EQ(meshNodeName(*ui, "112233"), "Dock");
  meshOnFrame(*ui, frame(mf::Telemetry(dock.key, mf::LppTemp(4))));
  // rfind with position 0 tests for a prefix only, so the readings after the name and ID are left
  // open.
  EXPECT_EQ(linesFrom("read").back().msg.rfind("↓ Dock 112233 · ", 0), 0u)
      << linesFrom("read").back().msg;
  // No contact named 445566 was fed in, so the line shows the bare ID; coordinates are padded to
  // five decimals, -1.5 to -1.50000.
  logLocationReport(*ui, "445566", true, -1.5, 2.25);
  EXPECT_EQ(linesFrom("cloud").back().msg, "↑ location 445566  -1.50000, 2.25000  (link down — buffering)");
}

}  // namespace
}  // namespace quibo::gui::testing
