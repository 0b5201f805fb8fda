// The simulated gimbal and the geometry of aiming it at a point.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mavlink/angle.h"
#include "simulator/drone_internal.h"

namespace quibo::simulator {
namespace {

// The diameter, not the radius: the atan2 in haversineM yields half the central angle, so
// multiplying by twice the radius gives the arc length.
constexpr double kEarthDiameterM = 12'742'000;

double rad(double deg) { return deg * std::numbers::pi / 180.0; }
double deg(double rad) { return rad * 180.0 / std::numbers::pi; }

}  // namespace

double clampEl(double el) { return std::clamp(el, -90.0, 30.0); }

void gimbalState::setTarget(double az, double el) {
  // A point with a NaN or infinite altitude has no direction; the gimbal keeps its target
  // rather than slewing without end.
  if (!std::isfinite(az) || !std::isfinite(el)) return;
  tgtAz = mavlink::NormalizeDeg(az);
  tgtEl = clampEl(el);
}

// Moves the target, not the current angle, so nudges that arrive during a slew add up instead of
// being lost.
void gimbalState::nudgeTarget(double dAz, double dEl) {
  tgtAz = mavlink::NormalizeDeg(tgtAz + dAz);
  tgtEl = clampEl(tgtEl + dEl);
}

// Advances both axes by at most rate times elapsed time, each on its own, so one can arrive before
// the other. At 30 degrees per second, 100 ms allows 3 degrees.
gimbalState::aim gimbalState::slew(std::chrono::nanoseconds dt) {
  const double step = std::chrono::duration<double>(dt).count() * slewRate;
  curAz = stepAngle(curAz, tgtAz, step);
  // Landing exactly on the target when it is within reach prevents swinging back and forth around
  // it.
  if (step >= std::abs(tgtEl - curEl)) {
    curEl = tgtEl;
  } else {
    curEl += tgtEl > curEl ? step : -step;
  }
  return {curAz, curEl};
}

// Target and current angle start equal, so the gimbal rests until the first command.
gimbalState newGimbalState(const DroneConfig& cfg) {
  gimbalState g;
  g.curAz = g.tgtAz = cfg.InitGimbalAzDeg;
  g.curEl = g.tgtEl = cfg.InitGimbalElDeg;
  g.slewRate = cfg.SlewRateDegPerS;
  return g;
}

// Turns the short way round. From 350 to 10: 10 - 350 + 540 = 200, minus 180 gives +20, so it goes
// up through north. An exact half turn gives -180 and goes down. fmod keeps the sign of its first
// argument, so tgt - cur must not fall below -540.
double stepAngle(double cur, double tgt, double step) {
  const double diff = std::fmod(tgt - cur + 540.0, 360.0) - 180.0;
  if (step >= std::abs(diff)) return mavlink::NormalizeDeg(tgt);
  if (diff > 0) return mavlink::NormalizeDeg(cur + step);
  return mavlink::NormalizeDeg(cur - step);
}

double earthBearingDeg(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = rad(lat1), p2 = rad(lat2), dl = rad(lon2 - lon1);
  const double b = std::atan2(std::sin(dl) * std::cos(p2),
                              std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
  return mavlink::NormalizeDeg(deg(b));
}

double haversineM(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = rad(lat1), p2 = rad(lat2);
  const double dp = rad(lat2 - lat1), dl = rad(lon2 - lon1);
  const double a = std::sin(dp / 2) * std::sin(dp / 2) +
                   std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // Without the clamp, a value just above 1 would make sqrt(1 - ac) NaN.
  const double ac = std::clamp(a, 0.0, 1.0);  // rounding can step just outside
  return kEarthDiameterM * std::atan2(std::sqrt(ac), std::sqrt(1 - ac));
}

// Elevation comes from the height difference over the ground distance: 100 m away and 100 m lower
// is -45 degrees. It is not limited here; setTarget does that.
bodyAim roiToBodyAimDeg(const DroneConfig& cfg, double roiLat, double roiLon, double roiAltMSL) {
  const double bearing = earthBearingDeg(cfg.Lat, cfg.Lon, roiLat, roiLon);
  const double horiz = haversineM(cfg.Lat, cfg.Lon, roiLat, roiLon);
  const double el = deg(std::atan2(roiAltMSL - cfg.AltMSLM, horiz));
  return {mavlink::NormalizeDeg(bearing - cfg.HeadingDeg), el};
}

}  // namespace quibo::simulator
