// The mesh link diagram's classes and caption by gateway state, sensors heard and cloud link.
#include <gtest/gtest.h>
#include <string>

#include "quibo-gui/mesh/link_rows.h"

namespace quibo::gui::testing::mesh_link_rows_test {
namespace {

// Checks the pure functions behind the mesh link diagram, with no window and no real clock. One
// test maps state, sensor count and cloud link to the row's classes and the caption; the other
// counts the heard sensors from a hand-built snapshot and a fixed time, then feeds that count into
// the caption. Times are in nanoseconds.
constexpr std::int64_t kSec = 1'000'000'000LL;
constexpr std::int64_t kNow = 1'750'000'000LL * kSec;

// Only "connected" looks at the count and the cloud flag. The searching row passes 4 sensors and a
// working cloud, yet its last two classes are still "down" and "off".
TEST(MeshLinkRows, ClassesAndCaptionByStateHeardAndCloud) {
  struct Case {
    std::string state;
    int heard;
    bool cloud;
    meshLinkRow row;
    meshLinkCaption caption;
  } cases[] = {
      {"connected", 1, true, {"active", "ok", "active", "ok", "active"},
       {"Hearing 1 mesh sensor over LoRa · syncing to cloud", "green"}},
      {"connected", 2, true, {"active", "ok", "active", "ok", "active"},
       {"Hearing 2 mesh sensors over LoRa · syncing to cloud", "green"}},
      {"connected", 3, false, {"active", "ok", "active", "wait", "here"},
       {"Hearing 3 mesh sensors over LoRa · cloud sync pending", "amber"}},
      {"connected", 0, true, {"idle", "wait", "here", "ok", "active"},
       {"No mesh sensors heard yet · syncing to cloud", "green"}},
      {"connected", 0, false, {"idle", "wait", "here", "wait", "here"},
       {"No mesh sensors heard yet · cloud sync pending", "amber"}},
      {"searching", 4, true, {"idle", "wait", "here", "down", "off"},
       {"Looking for the companion gateway on USB…", "amber"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meshLinkClasses(c.state, c.heard, c.cloud), c.row) << c.state << c.heard;
    EXPECT_EQ(meshPathCaption(c.state, c.heard, c.cloud), c.caption) << c.state << c.heard;
  }
  // Five sensors and a live cloud are passed on purpose, so only the state can be what turns the
  // row off.
  for (const char* state : {"blocked", "idle", "disconnected", "ble_pending", "reconnecting", ""}) {
    EXPECT_EQ(meshLinkClasses(state, 5, true), (meshLinkRow{"off", "down", "off", "down", "off"}))
        << state;
    EXPECT_EQ(meshPathCaption(state, 5, true),
              (meshLinkCaption{"Gateway offline — mesh unavailable until reconnected", "danger"}))
        << state;
  }
}

// A sensor counts up to and including 120 s of silence. At kNow, "aaaaaa" is exactly 120 s old and
// counts; one second later it is 121 s and only "bbbbbb", at 6 s, remains.
TEST(MeshLinkRows, HeardSensorsLeaveOutTheOwnGatewayAndTheStale) {
  sensormesh::ModelSnapshot s;
  s.SelfID = "000001";
  auto add = [&](const char* pub, std::int64_t seen) {
    sensormesh::Node n;
    n.Pub = pub;
    n.LastSeen = seen;
    s.Nodes.push_back(n);
  };
  add("000001", kNow);  // the gateway itself, heard a moment ago
  EXPECT_EQ(meshHeardSensors(s, kNow), 0);
  add("aaaaaa", kNow - 120 * kSec);
  EXPECT_EQ(meshHeardSensors(s, kNow), 1);
  add("bbbbbb", kNow - 5 * kSec);
  add("cccccc", 0);  // a stored contact never heard
  EXPECT_EQ(meshHeardSensors(s, kNow), 2);
  // A second on, the one last heard 120 s ago drops out (121 s).
  EXPECT_EQ(meshHeardSensors(s, kNow + kSec), 1);
  EXPECT_EQ(meshPathCaption("connected", meshHeardSensors(s, kNow + kSec), true).text,
            "Hearing 1 mesh sensor over LoRa · syncing to cloud");
}

}  // namespace
}  // namespace quibo::gui::testing::mesh_link_rows_test
