// The read and write units a server charged one operation (the resource-unit frames of its
// responses, added up), as a request reports them and error records carry them.
#pragma once

#include <cstdint>

namespace quillon {

struct ResourceUnitResult {
  uint16_t ReadUnits = 0;
  uint16_t WriteUnits = 0;

  friend bool operator==(const ResourceUnitResult&, const ResourceUnitResult&) = default;
};

}  // namespace quillon
