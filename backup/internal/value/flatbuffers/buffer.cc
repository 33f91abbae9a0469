/*
 * Copies bytes into 64-bit words to get their alignment.
 */
#include "backup/internal/value/flatbuffers/buffer.h"

#include <cstring>

namespace backup::value::flatbuffers {

AlignedBuffer::AlignedBuffer(std::span<const uint8_t> bytes) : size_(bytes.size()) {
  if (bytes.empty()) return;
  // Rounds up to whole words: 9 bytes take two, and size_ stays 9.
  words_ = std::make_unique_for_overwrite<uint64_t[]>((bytes.size() + 7) / 8);
  std::memcpy(words_.get(), bytes.data(), bytes.size());
}

}  // namespace backup::value::flatbuffers
