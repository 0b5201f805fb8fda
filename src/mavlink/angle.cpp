#include "mavlink/angle.h"

#include <cmath>

namespace quibo::mavlink {

double NormalizeDeg(double deg) {
  double r = std::fmod(deg, 360.0);
  if (r < 0) r += 360.0;
  // A tiny negative remainder rounds up to exactly 360 when it is added.
  if (r >= 360.0) return 0.0;
  return r + 0.0;  // -0 becomes +0
}

}  // namespace quibo::mavlink
