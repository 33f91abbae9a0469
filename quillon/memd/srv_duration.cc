/*
 * Maps durations to a 16-bit power-law code and back, in whole microseconds.
 */
#include "quillon/memd/srv_duration.h"

#include <cmath>

namespace quillon::memd {

uint16_t EncodeSrvDura16(base::Duration d) {
  const int64_t us = d.count() / 1000;
  if (us <= 0) return 0;
  // 1000 us gives 78.9, cut to 78, which decodes to 980 us.
  const double encoded = std::pow(static_cast<double>(us) * 2, 1.0 / 1.74);
  if (encoded > 65535) return 65535;
  return static_cast<uint16_t>(encoded);
}

base::Duration DecodeSrvDura16(uint16_t v) {
  const double us = std::round(std::pow(static_cast<double>(v), 1.74) / 2);
  return std::chrono::microseconds(static_cast<int64_t>(us));
}

}  // namespace quillon::memd
