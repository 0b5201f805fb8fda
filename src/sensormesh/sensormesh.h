#pragma once

// The sensor mesh gateway link: companion-radio codec, commands, telemetry, node model, SD
// captures, serial discovery and the link.

#include "sensormesh/codec.h"      // IWYU pragma: export
#include "sensormesh/commands.h"   // IWYU pragma: export
#include "sensormesh/link.h"       // IWYU pragma: export
#include "sensormesh/log.h"        // IWYU pragma: export
#include "sensormesh/model.h"      // IWYU pragma: export
#include "sensormesh/sdcard.h"     // IWYU pragma: export
#include "sensormesh/serial.h"     // IWYU pragma: export
#include "sensormesh/telemetry.h"  // IWYU pragma: export
