// What the node table shows of a node, as plain values: cell texts, colour classes, the live
// window, column widths, empty states; and the badges and pills as widgets.
#include <QApplication>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "quibo-gui/mesh/node_cells.h"
#include "quibo-gui/mesh/pills.h"

namespace quibo::gui::testing {
namespace {

using sensormesh::Node;

constexpr std::int64_t kSec = 1'000'000'000LL;
// In nanoseconds, as LastSeen is. 1.75e18 still fits a signed 64-bit integer, whose limit is about
// 9.22e18.
constexpr std::int64_t kNow = 1'750'000'000LL * kSec;

bool validUTF8(const std::string& s) { return utf8::Scrub(s) == s; }

// The sign picks the letter and the digits are printed without it; 0 takes N and E. In the last
// row the digits round to zero, but the letter follows the sign of the unrounded value, so S and W
// stay.
TEST(MeshCells, CoordinatesCarryHemisphereAndSevenDecimals) {
  struct Case {
    double v;
    std::string lat, lon;
  } cases[] = {
      {52.5200066, "52.5200066°N", "52.5200066°E"},
      {-33.8688197, "33.8688197°S", "33.8688197°W"},
      {0, "0.0000000°N", "0.0000000°E"},
      {-0.00000004, "0.0000000°S", "0.0000000°W"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmtMeshLat(c.v), c.lat) << c.v;
    EXPECT_EQ(fmtMeshLon(c.v), c.lon) << c.v;
  }
}

// The unit is picked before rounding, which is why 3599 gives 60m (59.98 minutes) and not 1h, and
// 86399 gives 24h. Halves go to the even number: 150 s is 2.5 minutes, shown as 2m, and 5400 s is
// 1.5 hours, shown as 2h.
TEST(MeshCells, HumanAgeRoundsToWholeUnits) {
  struct Case {
    double secs;
    std::string want;
  } cases[] = {
      {0, "0s"},          {59.4, "59s"},     {60, "1m"},           {150, "2m"},  // 2.5 rounds even
      {3599, "60m"},      {3600, "1h"},      {5400, "2h"},         {86399, "24h"},
      {86400, "1d"},      {3 * 86400 + 7200, "3d"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanAge(c.secs), c.want) << c.secs;
}

// A LastSeen of 0 means never heard and counts as cached. Times are in nanoseconds, so kNow + 1 is
// the smallest step past the window.
TEST(MeshCells, LiveWindowIsOneHundredTwentySecondsInclusive) {
  Node n;
  EXPECT_TRUE(isCached(n, kNow)) << "never heard: a stored contact";
  n.LastSeen = kNow - 120 * kSec;
  EXPECT_FALSE(isCached(n, kNow)) << "exactly 120 s is still live";
  EXPECT_TRUE(isCached(n, kNow + 1)) << "a moment past 120 s is cached";
  n.LastSeen = kNow;
  EXPECT_FALSE(isCached(n, kNow));
}

// 3700 and 3500 mV still take the better colour, 3690 and 3490 the next one down. A reading of 0
// mV is shown as USB without the glyph, and no reading at all as a dash, so the flag and the value
// both count.
TEST(MeshCells, BatteryTextAndColourByVoltage) {
  struct Case {
    bool has;
    std::uint16_t mv;
    std::string text;
    std::string colour;
    bool glyph;
  } cases[] = {
      {false, 0, "—", "t3", false},     {true, 0, "USB", "t2", false},
      {true, 3700, "3.70V", "sage", true}, {true, 3690, "3.69V", "amber", true},
      {true, 3500, "3.50V", "amber", true}, {true, 3490, "3.49V", "danger", true},
      {true, 4200, "4.20V", "sage", true},
  };
  for (const Case& c : cases) {
    Node n;
    n.HasBatt = c.has;
    n.BatteryMV = c.mv;
    const meshBatteryCell b = meshCellBattery(n);
    EXPECT_EQ(b.text, c.text) << c.mv;
    EXPECT_EQ(std::string(b.colour), c.colour) << c.mv;
    EXPECT_EQ(b.glyph, c.glyph) << c.mv;
  }
  // The level is the volts less 3.2, held between 0 and 1: 3.0 would give -0.2 and becomes 0, 3.7
  // gives 0.5, and 4.5 would give 1.3 and becomes 1.
  EXPECT_DOUBLE_EQ(battLevel(3.0), 0);
  EXPECT_DOUBLE_EQ(battLevel(3.7), 3.7 - 3.2);
  EXPECT_DOUBLE_EQ(battLevel(4.5), 1);
}

std::vector<std::string> chipValues(const Node& n) {
  std::vector<std::string> out;
  for (const meshChipText& c : meshCellTelemetry(n)) out.push_back(c.icon + " " + c.value);
  return out;
}

TEST(MeshCells, TelemetryChips) {
  Node n;
  EXPECT_EQ(chipValues(n), (std::vector<std::string>{"thermo —", "droplet —", "gauge —"}));
  n.HasTelem = true;
  n.Temp = 21.46;
  n.Hum = 40.6;
  n.Press = 1013.25;
  n.HasWaveHeight = true;  // a zero height still shows
  n.HasPeak = true;        // a zero period does not
  // 21.46 rounds to 21.5 and 40.6 to 41. 1013.25 is exact in binary, so its half goes to the even
  // digit and gives 1013.2.
  EXPECT_EQ(chipValues(n), (std::vector<std::string>{"thermo 21.5°", "droplet 41%",
                                                     "gauge 1013.2", "wave Hs 0.00m"}));
  // The stored units are millimetres and tenths of a second: 1234 is 1.23 m and 87 is 8.7 s.
  n.SigWaveHeightMm = 1234;
  n.PeakPeriodDs = 87;
  EXPECT_EQ(chipValues(n), (std::vector<std::string>{"thermo 21.5°", "droplet 41%",
                                                     "gauge 1013.2", "wave Hs 1.23m",
                                                     "wave Tp 8.7s"}));
}

// The fix pill needs hasStatus: the fifth row has a valid fix without it and still shows a dash.
// The time source shows with either hasStatus or hasTime; 2 is GPS, 1 is RTC, and the other values
// tried, 0 and 7, are uninit. The capture time is the time of day in UTC: 1750000000 leaves 54400
// s after whole days, which is 15:06:40.
TEST(MeshCells, ReadinessPillsAndCaptureTime) {
  struct Case {
    bool hasStatus, fix, hasTime;
    std::uint8_t src;
    std::uint32_t capture;
    meshPillText wantFix, wantSrc;
    std::string wantCapture;
  } cases[] = {
      {false, false, false, 0, 0, {"—", "off"}, {"—", "off"}, "—"},
      {true, true, false, 2, 0, {"3D", "ok"}, {"GPS", "ok"}, "—"},
      {true, false, false, 1, 0, {"no fix", "bad"}, {"RTC", "warn"}, "—"},
      {true, false, false, 7, 0, {"no fix", "bad"}, {"uninit", "bad"}, "—"},
      {false, true, true, 2, 1'750'000'000u, {"—", "off"}, {"GPS", "ok"}, "15:06:40Z"},
      {true, true, true, 0, 3599, {"3D", "ok"}, {"uninit", "bad"}, "00:59:59Z"},
      {true, true, true, 2, 0, {"3D", "ok"}, {"GPS", "ok"}, "—"},  // time 0 is no time
  };
  for (const Case& c : cases) {
    Node n;
    n.HasStatus = c.hasStatus;
    n.FixValid = c.fix;
    n.HasTime = c.hasTime;
    n.TimeSrc = c.src;
    n.CaptureUnix = c.capture;
    const meshReadinessCell r = meshCellReadiness(n);
    EXPECT_EQ(r.fix, c.wantFix) << c.capture;
    EXPECT_EQ(r.timeSrc, c.wantSrc) << c.capture;
    EXPECT_EQ(r.capture, c.wantCapture);
  }
}

TEST(MeshCells, PositionOfOtherNodesAndOfTheOwnGateway) {
  Node n;
  EXPECT_TRUE(meshCellPosition(n, false).noFix);
  EXPECT_TRUE(meshSelfCellPosition(n).dash);
  n.HasPos = true;
  n.Lat = -1.5;
  n.Lon = 2.25;
  n.HasAlt = true;
  n.Alt = 12.4;
  // The second argument says whether the node is cached, and only then is its position marked as
  // last known.
  meshPositionCell p = meshCellPosition(n, true);
  EXPECT_EQ(p.lines, (std::vector<std::string>{"1.5000000°S", "2.2500000°E"}));
  EXPECT_EQ(p.altitude, "12 m");
  EXPECT_TRUE(p.lastKnown);
  EXPECT_FALSE(meshCellPosition(n, false).lastKnown);
  // The gateway's own position shows only with a valid fix, whatever the model holds.
  EXPECT_TRUE(meshSelfCellPosition(n).dash);
  EXPECT_TRUE(meshSelfCellPosition(n).lines.empty());
  n.FixValid = true;
  p = meshSelfCellPosition(n);
  EXPECT_FALSE(p.dash);
  EXPECT_EQ(p.lines.size(), 2u);
  EXPECT_FALSE(p.lastKnown);
}

// A live node has its age in text; a cached one has it in sub: 600 s is past the 120 s window and
// reads last 10m. A LastSeen ahead of now is held at 0 instead of giving a negative age.
TEST(MeshCells, AgeOfLiveAndCachedNodes) {
  Node n;
  meshAgeCell a = meshCellAge(n, kNow);
  EXPECT_FALSE(a.live);
  EXPECT_EQ(a.text, "—");
  EXPECT_EQ(a.sub, "—") << "a never-heard contact has no age";
  n.LastSeen = kNow - 42 * kSec;
  a = meshCellAge(n, kNow);
  EXPECT_TRUE(a.live);
  EXPECT_EQ(a.text, "42s");
  n.LastSeen = kNow - 600 * kSec;
  a = meshCellAge(n, kNow);
  EXPECT_FALSE(a.live);
  EXPECT_EQ(a.sub, "last 10m");
  n.LastSeen = kNow + 5 * kSec;  // the wall clock stepped back
  EXPECT_EQ(meshCellAge(n, kNow).text, "0s");
}

// The limit is in bytes, and a character that would cross it goes whole, so a cut name can be
// shorter than 18. An empty name gets a placeholder chosen by the self flag, and markup passes
// through unchanged.
TEST(MeshCells, NamesAreCutWholeAtEighteenBytes) {
  struct Case {
    std::string name;
    bool self;
    std::string want;
  } cases[] = {
      {"", false, "(unnamed)"},
      {"", true, "(gateway)"},
      {"buoy-north", false, "buoy-north"},
      {"<b>bold</b>", false, "<b>bold</b>"},
      {"R&D & Co", false, "R&D & Co"},
      {"abcdefghijklmnopqrstuvwxyz", false, "abcdefghijklmnopqr"},
      // 16 ASCII bytes then a 4-byte emoji: a raw 18-byte cut would split the emoji.
      {"buoy-north-east-\xF0\x9F\x8C\x8A", false, "buoy-north-east-"},
      // 15 bytes then an emoji ending exactly at byte 19: cut before it.
      {"abcdefghijklmno\xF0\x9F\x8C\x8A", false, "abcdefghijklmno"},
      // 14 bytes then an emoji ending at byte 18: kept whole.
      {"abcdefghijklmn\xF0\x9F\x8C\x8A" "x", false, "abcdefghijklmn\xF0\x9F\x8C\x8A"},
      // Accents: the two-byte letter over bytes 18 and 19 goes whole.
      {"Bo\xC3\xB6" "y-\xC3\xA9t\xC3\xA9-\xC3\xA0-st\xC3\xB8", false,
       "Bo\xC3\xB6" "y-\xC3\xA9t\xC3\xA9-\xC3\xA0-st"},
  };
  for (const Case& c : cases) {
    const std::string got = meshCellName(c.name, c.self);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), 18u);
    EXPECT_TRUE(validUTF8(got)) << c.name;
    // The literal cut: the first 18 bytes as they stand.
    const std::string raw = c.name.substr(0, 18);
    if (!validUTF8(raw)) {
      EXPECT_NE(got, raw) << "a byte cut would break a character";
    }
  }
  // Bytes that are not UTF-8 are drawn as replacement characters, never passed on.
  EXPECT_TRUE(validUTF8(meshCellName("ab\xFF\xFE" "cd", false)));
}

TEST(MeshCells, RowOfANodeAndOfTheOwnGateway) {
  Node n;
  n.Pub = "a1b2c3";
  n.Name = "buoy";
  n.HasRole = true;
  n.Role = 2;
  n.LastSeen = kNow - 3 * kSec;
  meshRowCells r = meshRow(n, false, kNow);
  EXPECT_FALSE(r.cached);
  EXPECT_EQ(r.node.status, "Live");
  EXPECT_TRUE(r.node.repeater);
  EXPECT_FALSE(r.node.self);
  EXPECT_EQ(r.node.id, "a1b2c3");
  EXPECT_EQ(r.age.text, "3s");
  // 203 s have passed since LastSeen, more than 120, so the same node turns cached. As the own
  // gateway without a valid fix it also shows a dash for its position.
  r = meshRow(n, true, kNow + 200 * kSec);
  EXPECT_TRUE(r.cached);
  EXPECT_EQ(r.node.status, "Cached");
  EXPECT_FALSE(r.node.repeater) << "the own gateway has no kind badge";
  EXPECT_TRUE(r.node.self);
  EXPECT_TRUE(r.position.dash);
}

TEST(MeshCells, ColumnsShareWhatIsLeftOverTheirFloors) {
  EXPECT_FLOAT_EQ(meshColsNaturalWidth(), 880);
  // At the minimum width every column is at its floor.
  std::array<meshColSpan, 6> c = meshCols(880);
  // These add up to 810, and five gaps of 14 make the 880 of the natural width.
  const float floors[] = {150, 90, 222, 86, 200, 62};
  float x = 0;
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(c[i].x, x) << i;
    EXPECT_FLOAT_EQ(c[i].w, floors[i]) << i;
    x += floors[i] + 14;
  }
  // Narrower: TELEMETRY and FIELD READINESS give up width, evenly, down to 160 and 190 at 808;
  // the others keep their floors.
  EXPECT_FLOAT_EQ(meshColsMinWidth(), 808);
  // These add up to 738, and the 70 of gaps make 808. A table of 500 gets the same widths, since
  // the columns go no lower and run past its edge.
  const float least[] = {150, 90, 160, 86, 190, 62};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(meshCols(500)[i].w, least[i]) << i;
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(meshCols(808)[i].w, least[i]) << i;
  // 844 is 36 above 808, half of the 72 that can be given up: TELEMETRY has 31 of its 62 back and
  // FIELD READINESS 5 of its 10.
  c = meshCols(844);  // half way
  EXPECT_FLOAT_EQ(c[2].w, 191);
  EXPECT_FLOAT_EQ(c[4].w, 195);
  EXPECT_NEAR(c[5].x + c[5].w, 844, 0.01);
  // At 1280 the 400 over go by weight; BATTERY and AGE stay at their floors.
  c = meshCols(1280);
  // 6.4 is the sum of the four weights 1.45, 1.75, 1.5 and 1.7. The first column gets 400 * 1.45 /
  // 6.4 = 90.6 on top of its 150.
  const float want[] = {150 + 1.45f * 400 / 6.4f, 90 + 1.75f * 400 / 6.4f, 222 + 1.5f * 400 / 6.4f,
                        86, 200 + 1.7f * 400 / 6.4f, 62};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(c[i].w, want[i], 0.01) << i;
  EXPECT_NEAR(c[5].x + c[5].w, 1280, 0.01);
}

TEST(MeshCells, PartitionKeepsOrderAndCountsLeaveOutTheOwnGateway) {
  sensormesh::ModelSnapshot s;
  s.SelfID = "000001";
  for (const char* pub : {"aaaaaa", "000001", "bbbbbb", "cccccc"}) {
    Node n;
    n.Pub = pub;
    n.LastSeen = kNow;
    s.Nodes.push_back(n);
  }
  // One second past the window, so two of the three drifters are live and one is cached; the own
  // gateway is live as well but is in neither count.
  s.Nodes[3].LastSeen = kNow - 121 * kSec;
  const meshPartition p = partitionMesh(s);
  ASSERT_NE(p.self, nullptr);
  EXPECT_EQ(p.self->Pub, "000001");
  ASSERT_EQ(p.drifters.size(), 3u);
  EXPECT_EQ(p.drifters[0]->Pub, "aaaaaa");
  EXPECT_EQ(p.drifters[2]->Pub, "cccccc");
  const meshCounts c = countMesh(p, kNow);
  EXPECT_EQ(c.live, 2);
  EXPECT_EQ(c.cached, 1);
  // Without a self key nothing is the own node.
  s.SelfID.clear();
  EXPECT_EQ(partitionMesh(s).self, nullptr);
  EXPECT_EQ(partitionMesh(s).drifters.size(), 4u);
}

TEST(MeshCells, EmptyStateAndConnectedSource) {
  EXPECT_EQ(meshEmptyState("searching for gateway").title, "Searching for the companion gateway");
  EXPECT_EQ(meshEmptyState("disconnected").title, "Gateway disconnected");
  EXPECT_EQ(meshEmptyState("gateway /dev/ttyUSB0").title, "No mesh sensors heard yet");
  EXPECT_EQ(meshEmptyState("disconnected").subtitle,
            "Connect the USB companion node to observe the sensor mesh.");
  for (const char* s : {"gateway /dev/ttyUSB0", "gateway COM3", "gateway BLE AA:BB"}) {
    EXPECT_TRUE(meshSrcConnected(s)) << s;
  }
  // The word gateway must come first and have something after it. BLE alone is not enough, as an
  // address has to follow it, while COM3 is.
  for (const char* s : {"", "gateway", "gateway BLE", "searching", "disconnected", " gateway /x"}) {
    EXPECT_FALSE(meshSrcConnected(s)) << s;
  }
}

TEST(MeshPills, PillsAndBadgesCarryTheirLabelAndLook) {
  // No parent is passed to the factories, so the test owns each widget. The accessible name
  // carries the label, which lets the test read it without looking at pixels.
  std::unique_ptr<QWidget> pill(meshPill(QStringLiteral("uninit"), QStringLiteral("bad")));
  EXPECT_EQ(pill->objectName(), "meshPill");
  EXPECT_EQ(pill->property("variant").toString(), "bad");
  EXPECT_EQ(pill->accessibleName(), "uninit");
  EXPECT_GT(pill->width(), 14);
  std::unique_ptr<QWidget> badge(meshBadge(QStringLiteral("Live"), true));
  EXPECT_EQ(badge->accessibleName(), "LIVE") << "badges are upper-cased";
  std::unique_ptr<QWidget> local(meshLocalBadge(QStringLiteral("This gateway")));
  EXPECT_EQ(local->accessibleName(), "THIS GATEWAY");

  EXPECT_EQ(meshPillChip("x", "ok").text, colGreen);
  // Fills and strokes are mostly the base colour with less opacity: 31, 89 and 36 of 255 are about
  // 12, 35 and 14 percent. The stroke of bad is a fixed colour instead, and an unknown variant
  // falls back to colT2.
  EXPECT_EQ(meshPillChip("x", "ok").fill, colGreen.withAlpha(31));
  EXPECT_EQ(meshPillChip("x", "warn").stroke, colAmber.withAlpha(89));
  EXPECT_EQ(meshPillChip("x", "bad").stroke, (Rgba{0x7a, 0x36, 0x36}));
  EXPECT_EQ(meshPillChip("x", "off").text, colT4);
  EXPECT_EQ(meshPillChip("x", "other").text, colT2);
  EXPECT_EQ(meshBadgeChip("x", false).text, colT3);
  EXPECT_EQ(meshKindChip("x").fill, colOlive.withAlpha(36));
  EXPECT_EQ(meshLocalChip("x").text, colAppBg);
  // Labels are plain text: markup stays as typed.
  EXPECT_EQ(meshPillChip("<b>&", "ok").label, "<b>&");
}

}  // namespace
}  // namespace quibo::gui::testing
