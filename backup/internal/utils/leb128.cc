/*
 * Decodes one unsigned LEB128 number and hands back the bytes after it.
 */
#include "backup/internal/utils/leb128.h"

#include "toolshed/fs/util/util.h"

namespace backup::utils {

base::Result<LEB128Number> LEB128Uint64(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return LEB128Number{};
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t shift = 7 * i;
    // {0x81, 0x01} gives 1 | 1 << 7 = 129. Shifting by 64 or more would be undefined, so later
    // groups are skipped but still consumed.
    if (shift < 64) value |= uint64_t{bytes[i] & 0x7fu} << shift;
    if ((bytes[i] & 0x80) == 0) return LEB128Number{value, bytes.subspan(i + 1)};
  }
  return std::unexpected(toolshed::fs::util::ErrEOF);
}

}  // namespace backup::utils
