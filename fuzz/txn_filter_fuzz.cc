// The restore's two extended-attribute filters over a backed-up value: the attribute section's
// lengths, the "txn" and "_vv" values inside it and a compressed body all come from the backup.
// Whatever the bytes, the filters change the document or leave it alone, never reading outside
// the value, and a value they inflated no longer carries the compressed bit.
//
// Input: one byte of datatype bits, then the value.
#include <cstdint>
#include <vector>

#include "backup/internal/orvelle/txn_filter.h"
#include "fuzz/fuzz.h"

namespace orvelle = backup::orvelle;
namespace value = backup::value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  value::Document doc;
  doc.key = {'k'};
  doc.meta.cas = 0x1122334455667788ULL;
  doc.meta.expiry = 7;
  doc.meta.rev_seqno = 3;
  doc.meta.data_type.bits = static_cast<uint8_t>(data[0] & 0x07);
  doc.value.assign(data + 1, data + size);

  value::Document first = doc;
  orvelle::TXNFilterResult txn = orvelle::FilterOutTXN(first);
  if (txn.recompress) TW_FUZZ_CHECK((first.meta.data_type.bits & value::DataTypeCompressed.bits) == 0);

  value::Document second = doc;
  orvelle::HLVFilterResult hlv = orvelle::FilterOutHLVXattrs(second);
  if (hlv.recompress) TW_FUZZ_CHECK((second.meta.data_type.bits & value::DataTypeCompressed.bits) == 0);
  return 0;
}
