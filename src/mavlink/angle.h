#pragma once

namespace quibo::mavlink {

// The angle wrapped into 0 <= a < 360 (a NaN or infinite angle gives NaN).
double NormalizeDeg(double deg);

}  // namespace quibo::mavlink
