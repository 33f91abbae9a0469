/*
 * Decodes one Snappy block into a fresh buffer, trusting the declared length only after a range
 * check.
 */
#include "quillon/kv/snappy_value.h"

#include <snappy.h>

#include <memory>

#include "binwire/response.h"

namespace quillon {

std::optional<memd::Bytes> snappyDecode(const memd::Bytes& value) {
  const char* in = reinterpret_cast<const char*>(value.data());
  std::size_t n = 0;
  if (!snappy::GetUncompressedLength(in, value.size(), &n) || n > binwire::MaxBodyLength) return std::nullopt;
  // An empty result still needs a well-formed block, so garbage that declares length 0 is refused.
  if (n == 0) return snappy::IsValidCompressedBuffer(in, value.size()) ? std::optional<memd::Bytes>(memd::Bytes())
                                                                        : std::nullopt;
  auto buf = std::make_shared_for_overwrite<uint8_t[]>(n);
  if (!snappy::RawUncompress(in, value.size(), reinterpret_cast<char*>(buf.get()))) return std::nullopt;
  // Read before buf is moved from in the return.
  const uint8_t* p = buf.get();
  return memd::Bytes(std::move(buf), p, n);
}

}  // namespace quillon
