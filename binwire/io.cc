/*
 * Calls a reader repeatedly until the buffer is full or an error stops it.
 */
#include "binwire/io.h"

#include <algorithm>

namespace binwire {

IoResult ReadFull(const Reader& r, std::span<uint8_t> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    IoResult got = r(buf.subspan(total));
    // The clamp keeps total within buf even if a reader reports more than it was offered.
    total += std::min(got.n, buf.size() - total);
    if (!got.err) continue;
    if (total == buf.size()) break;
    if (base::Is(got.err, ErrEOF)) return {total, total == 0 ? ErrEOF : ErrUnexpectedEOF};
    return {total, got.err};
  }
  return {total, {}};
}

}  // namespace binwire
