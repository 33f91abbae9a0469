// One SSTable record as the reader binding hands it on: the key, the metadata block and the value,
// all from backed-up tables and so untrusted. Whatever the bytes, the record decodes or fails with
// an error, never by reading outside them.
//
// Input: one byte giving the key's length and one the metadata block's (both cut to what is
// left), then the key, the block and the value.
#include <cstdint>
#include <span>

#include "backup/internal/vorrik/reader.h"
#include "fuzz/fuzz.h"

namespace vorrik = backup::vorrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  const std::size_t key_len = std::min<std::size_t>(data[0], in.size());
  std::span<const uint8_t> key = in.first(key_len);
  in = in.subspan(key_len);
  const std::size_t meta_len = std::min<std::size_t>(data[1], in.size());
  std::span<const uint8_t> meta = in.first(meta_len);
  std::span<const uint8_t> value = in.subspan(meta_len);

  base::Result<vorrik::RecordMeta> parsed = vorrik::ParseMetadata(meta);
  auto doc = vorrik::DecodeRecord(key, meta, value, 7);
  // A block the parser refuses makes the record fail too.
  if (!parsed) TW_FUZZ_CHECK(!doc.has_value());
  return 0;
}
