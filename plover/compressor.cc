#include "plover/compressor.h"

#include <snappy.h>

#include <optional>

#include "quillon/kv/snappy_value.h"
#include "quillon/memd/bytes.h"

namespace plover {

compressedValue compressor::Compress(std::string_view value) const {
  if (CompressionEnabled && value.size() > CompressionMinSize) {
    std::string packed;
    snappy::Compress(value.data(), value.size(), &packed);
    if (static_cast<double>(packed.size()) / static_cast<double>(value.size()) <= CompressionMinRatio)
      return {std::move(packed), true};
  }
  return {std::string(value), false};
}

base::Result<std::string> compressor::decompressBytes(std::string_view compressed) {
  std::optional<quillon::memd::Bytes> plain = quillon::snappyDecode(quillon::memd::Bytes::Borrow(compressed));
  if (!plain)
    return std::unexpected(
        base::Wrap("failed to decode content", base::Error::New("snappy: corrupt or oversized block")));
  return std::string(reinterpret_cast<const char*>(plain->data()), plain->size());
}

}  // namespace plover
