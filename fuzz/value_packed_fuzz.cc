// The packed forms of the data model read from storage files and peers: document metadata with
// its extended attributes, the collection-id prefix of stored keys (and the LEB128 numbers under
// it), failover logs, and Snappy-compressed values. The first byte picks the form; the rest is the
// input. Whatever reads must lie inside the input and pack back to the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "backup/internal/utils/leb128.h"
#include "backup/internal/value/collection_key.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/failover.h"
#include "fuzz/fuzz.h"

namespace {

namespace value = backup::value;

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void PackedMetaData(std::span<const uint8_t> in) {
  base::Result<value::UnpackedMetaData> got = value::UnpackMetaData(in);
  if (!got) {
    TW_FUZZ_CHECK(base::Is(got.error(), value::ErrInvalidPackedMetaData));
    return;
  }
  if (got->xattrs) TW_FUZZ_CHECK(Inside(*got->xattrs, in));
  base::Result<std::vector<uint8_t>> packed = got->meta.PackMetaData(got->xattrs);
  TW_FUZZ_CHECK(packed && packed->size() == in.size() && std::memcmp(packed->data(), in.data(), in.size()) == 0);
}

void CollectionKey(std::span<const uint8_t> in) {
  base::Result<value::DecodedKey> key = value::DecodeKey(in);
  if (key) TW_FUZZ_CHECK(Inside(key->key, in) && key->key.size() <= in.size());
  base::Result<backup::utils::LEB128Number> n = backup::utils::LEB128Uint64(in);
  if (n) TW_FUZZ_CHECK(Inside(n->rest, in));
  // Both read the same prefix; an id that fits 32 bits leaves the same rest.
  if (key && n && !in.empty()) TW_FUZZ_CHECK(key->key.size() == n->rest.size() && key->collection_id == n->value);
}

void FailoverLog(std::span<const uint8_t> in) {
  base::Result<value::FailoverLog> log = value::UnpackFailoverLog(in);
  if (!log) return;
  TW_FUZZ_CHECK(log->size() == in.size() / 16);
  const std::vector<uint8_t> packed = log->Pack();
  TW_FUZZ_CHECK(packed.size() == log->size() * 16);
  TW_FUZZ_CHECK(packed.empty() || std::memcmp(packed.data(), in.data(), packed.size()) == 0);
}

void Snappy(std::span<const uint8_t> in) {
  value::Document d;
  d.meta.data_type = value::DataTypeCompressed;
  d.value.assign(in.begin(), in.end());
  base::Result<std::vector<uint8_t>> temp = d.Tempflate();
  base::Result<void> inflated = d.Inflate();
  TW_FUZZ_CHECK(temp.has_value() == inflated.has_value());
  if (!inflated) {
    TW_FUZZ_CHECK(d.meta.data_type == value::DataTypeCompressed && d.value.size() == in.size());
    return;
  }
  TW_FUZZ_CHECK(d.value == *temp && d.value.size() <= value::MaxDocumentValueLength);
  // What decodes compresses and decodes back to itself.
  value::Document again;
  again.value = d.value;
  TW_FUZZ_CHECK(again.Compress().has_value() && again.Inflate().has_value() && again.value == d.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in = tw_fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: PackedMetaData(in); break;
    case 1: CollectionKey(in); break;
    case 2: FailoverLog(in); break;
    default: Snappy(in); break;
  }
  return 0;
}
