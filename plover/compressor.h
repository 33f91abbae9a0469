// The gRPC path's value compression: whether a written value goes compressed (Snappy block
// format), and the unpacking of read responses that may carry compressed content.
//
// One compressor is built per cluster from its compression options and copied into the handles;
// the all-zero ratio never compresses. Decompress is a template over the generated read
// responses (content_uncompressed / content_compressed of a oneof), instantiated only in plover's
// own sources, so no generated header reaches this one. A declared length beyond what a response
// may hold is refused before anything is allocated.
//
// Thread safety: read-only after construction; shared by all tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plover {

struct compressedValue {
  std::string bytes;
  bool compressed = false;
};

struct compressor {
  bool CompressionEnabled = true;
  uint32_t CompressionMinSize = 0;
  double CompressionMinRatio = 0;

  compressedValue Compress(std::string_view value) const;

  template <class Response>
  base::Result<std::string> Decompress(const Response& resp) const {
    if (resp.has_content_uncompressed()) return std::string(resp.content_uncompressed());
    return decompressBytes(resp.content_compressed());
  }

  // The Snappy block decoding of Decompress: "failed to decode content: " and the cause.
  static base::Result<std::string> decompressBytes(std::string_view compressed);
};

}  // namespace plover
