// The server-duration encoding of the response frame that reports how long the server spent on a
// request: (2 x microseconds) ^ (1 / 1.74) in 16 bits.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace quillon::memd {

// Whole microseconds (truncated); 65535 for durations beyond the range, 0 for negative ones.
uint16_t EncodeSrvDura16(base::Duration d);
// v ^ 1.74 / 2, rounded half away from zero to whole microseconds.
base::Duration DecodeSrvDura16(uint16_t v);

}  // namespace quillon::memd
