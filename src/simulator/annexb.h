#pragma once

// H.264 Annex B byte streams: the embedded test pattern and its split into NAL units.

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace quibo::simulator {

// The embedded pattern (scripts/make-test-pattern): 640x480, 30 fps, 150 pictures in five
// groups of 30, Constrained Baseline level 3.0.
ByteView testPatternH264();

// The NAL units of an Annex B stream, each a view into b without its start code. Bytes before
// the first start code are dropped; a unit loses at most one trailing zero (the first byte of a
// four-byte start code).
std::vector<ByteView> splitAnnexBNALs(ByteView b);

// The low five bits of the unit's first byte; 0 for an empty unit.
std::uint8_t nalType(ByteView nal);

}  // namespace quibo::simulator
