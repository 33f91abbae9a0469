// The unsigned LEB128 numbers of the key-value protocol's collection ids: 7 bits a byte, the
// lowest group first, a clear top bit on the last byte. Pure function; call from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace backup::utils {

struct LEB128Number {
  uint64_t value = 0;
  std::span<const uint8_t> rest;  // the bytes after the number, inside the input
};

// The number at the start of bytes; bits beyond the 64th are dropped. An empty input gives 0 and
// no rest. An input that ends before the number's last byte fails with
// toolshed::fs::util::ErrEOF.
base::Result<LEB128Number> LEB128Uint64(std::span<const uint8_t> bytes);

}  // namespace backup::utils
