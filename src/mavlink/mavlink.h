#pragma once

// MAVLink framing, checksum, ground-station heartbeat and traffic logger.

#include "mavlink/angle.h"      // IWYU pragma: export
#include "mavlink/crc.h"        // IWYU pragma: export
#include "mavlink/frame.h"      // IWYU pragma: export
#include "mavlink/heartbeat.h"  // IWYU pragma: export
#include "mavlink/logger.h"     // IWYU pragma: export
