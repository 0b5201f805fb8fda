// The gimbal's targets, its slew and the aim at a point.

#include <gtest/gtest.h>

#include <chrono>

#include "simulator/drone_internal.h"

namespace quibo::simulator {
namespace {

using std::chrono::milliseconds;

// Exercises the gimbal and aiming arithmetic directly, with no network and no clock: slew is told
// how much time has passed. nudgeTarget and setTarget change only where the gimbal should go, and
// slew moves the current angles there at a limited rate. Azimuths wrap at 360 and elevations are
// held between -90 and 30. The last test covers the step before that, turning a position on the
// ground into angles relative to the drone.
TEST(Gimbal, NudgesWrapTheAzimuthAndClampTheElevation) {
  struct Case {
    const char* name;
    double az, el;    // target before
    double dAz, dEl;  // nudge
    double wantAz, wantEl;
  } cases[] = {
      {"x full up at 28 clamps to 30", 0, 28, 0, 5, 0, 30},
      {"r full left at 2 wraps to 357", 2, 0, -5, 0, 357, 0},
      {"right past 360", 358, 0, 5, 0, 3, 0},
      {"down clamps at -90", 0, -88, 0, -5, 0, -90},
      {"small step", 10, -30, 0.5, -0.25, 10.5, -30.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gimbalState g;
    g.tgtAz = c.az;
    g.tgtEl = c.el;
    // Azimuth wraps while elevation stops: 2 - 5 is -3 and becomes 357, but 28 + 5 is 33 and is
    // cut to 30.
    g.nudgeTarget(c.dAz, c.dEl);
    EXPECT_DOUBLE_EQ(g.tgtAz, c.wantAz);
    EXPECT_DOUBLE_EQ(g.tgtEl, c.wantEl);
  }
}

TEST(Gimbal, SetTargetNormalisesAndIgnoresPointsWithoutDirection) {
  gimbalState g = newGimbalState(DefaultDroneConfig());
  g.setTarget(-90, 45);
  EXPECT_DOUBLE_EQ(g.tgtAz, 270);
  EXPECT_DOUBLE_EQ(g.tgtEl, 30);
  // One NaN voids the whole call: the azimuth stays at 270, though 720.5 alone would have wrapped
  // to 0.5.
  g.setTarget(720.5, std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(g.tgtAz, 270);
  EXPECT_DOUBLE_EQ(g.tgtEl, 30);
}

TEST(Gimbal, TurnsTheShortWayAndLandsExactlyOnTheTarget) {
  gimbalState g;
  // From 350 to 10 the short way is 20 degrees up through zero, not 340 down.
  g.curAz = 350;
  g.tgtAz = 10;
  g.curEl = g.tgtEl = 0;
  g.slewRate = 60;  // 6 degrees per 100 ms tick
  std::vector<double> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(g.slew(milliseconds(100)).az);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NEAR(seen[0], 356, 1e-9);
  EXPECT_NEAR(seen[1], 2, 1e-9);
  EXPECT_NEAR(seen[2], 8, 1e-9);
  // Exact equality, unlike the lines above: the last step takes the target value itself and leaves
  // no rounding error behind.
  EXPECT_EQ(seen[3], 10);  // the step covers the last 2 degrees
  EXPECT_EQ(seen[4], 10);
}

TEST(Gimbal, StepAngleTable) {
  struct Case {
    double cur, tgt, step, want;
  } cases[] = {
      {0, 180, 10, 350},  // exactly opposite: by decreasing azimuth
      {10, 20, 3, 13},    {20, 10, 3, 17},  {0, 5, 5, 5},
      {359, 1, 5, 1},     {1, 359, 1, 0},   {90, 90, 0, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cur << " -> " << c.tgt << " by " << c.step);
    // From 1 towards 359 the short way is 2 degrees down, so a step of 1 gives 0. From 359 to 1
    // the distance of 2 is less than the step of 5, so it stops at 1.
    EXPECT_NEAR(stepAngle(c.cur, c.tgt, c.step), c.want, 1e-9);
  }
}

TEST(Gimbal, ElevationMovesByTheStep) {
  gimbalState g;
  g.curEl = -30;
  g.tgtEl = 0;
  g.slewRate = 60;
  EXPECT_NEAR(g.slew(milliseconds(250)).el, -15, 1e-9);
  // Half a second would allow 30 degrees, but only 15 are left, so it stops at 0.
  EXPECT_EQ(g.slew(milliseconds(500)).el, 0);
}

TEST(Aim, PointsAroundTheDrone) {
  const DroneConfig cfg = DefaultDroneConfig();  // 40 N, 74 W, 150 m, heading 0
  struct Case {
    const char* name;
    double lat, lon, alt;
    double az, el;
  } cases[] = {
      {"due north, level", 40.01, -74.0, 150, 0, 0},
      {"due east, level", 40.0, -73.99, 150, 90, 0},  // initial bearing ~90 at short range
      {"straight below", 40.0, -74.0, 30, 0, -90},
      {"straight above", 40.0, -74.0, 300, 0, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bodyAim a = roiToBodyAimDeg(cfg, c.lat, c.lon, c.alt);
    // The looser bound is for the eastern point: the great circle to it starts about 0.003 degrees
    // short of 90.
    EXPECT_NEAR(a.az, c.az, 0.01);
    EXPECT_NEAR(a.el, c.el, 1e-9);
  }
  DroneConfig turned = cfg;
  turned.HeadingDeg = 30;
  // The azimuth counts from the nose: a point due north seen at heading 30 is at -30, which wraps
  // to 330.
  EXPECT_NEAR(roiToBodyAimDeg(turned, 40.01, -74.0, 150).az, 330, 1e-9);
  // 1 km north and 1 km lower is 45 degrees down.
  const double north1km = 40.0 + 1000.0 / 111'194.93;
  EXPECT_NEAR(haversineM(40, -74, north1km, -74), 1000, 0.5);
  EXPECT_NEAR(roiToBodyAimDeg(cfg, north1km, -74, 150 - 1000).el, -45, 0.05);
}

}  // namespace
}  // namespace quibo::simulator
