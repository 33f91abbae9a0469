// The values of collection system events in a staged generation's SSTables: the first byte picks
// the document kind and splits the input into key and value; the key selects the table, and the
// value is read as every table, whatever the key said, since a peer may send any bytes.
#include <algorithm>
#include <cstdint>

#include "backup/internal/value/flatbuffers/systemevents/systemevents.h"
#include "fuzz/fuzz.h"

namespace se = backup::value::flatbuffers::systemevents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<backup::value::DocumentType>(data[0] % 3);
  const std::size_t key_size = std::min<std::size_t>((data[0] >> 2) & 0x0f, size - 1);
  const std::span<const uint8_t> key = tw_fuzz::Bytes(data + 1, key_size);
  const std::span<const uint8_t> value = tw_fuzz::Bytes(data + 1 + key_size, size - 1 - key_size);
  (void)se::SelectTable(key, kind);
  if (auto c = se::ReadCollection(value)) (void)c->MaxTTL();
  (void)se::ReadDroppedCollection(value);
  (void)se::ReadScope(value);
  (void)se::ReadDroppedScope(value);
  return 0;
}
