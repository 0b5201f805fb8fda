#pragma once

// The relay server's wire protocol: envelope, control messages, proofs, NACK requests and the
// JSON payloads.

#include "protocol/envelope.h"     // IWYU pragma: export
#include "protocol/geo.h"          // IWYU pragma: export
#include "protocol/interfaces.h"   // IWYU pragma: export
#include "protocol/messages.h"     // IWYU pragma: export
#include "protocol/nack.h"         // IWYU pragma: export
#include "protocol/proofs.h"       // IWYU pragma: export
#include "protocol/sensor.h"       // IWYU pragma: export
#include "protocol/status.h"       // IWYU pragma: export
