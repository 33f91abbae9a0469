// The items of a range-scan continue reply (quillon parseRangeScanItems): keys only, or documents
// whose values may be Snappy-compressed. The first byte picks the form (bit 0: keys only, bit 1:
// decompression off) and the item limit (bits 2 to 7; 0 for none); the rest is the reply's value.
//
// A refused value fails with errProtocol, or errDecodingFailure for a value that does not
// decompress. A parsed one has no more items than the limit, none with an empty key, and is
// wholly taken up by its items: every key and every value left
// compressed lies inside the input, in order and without overlap, and the items, written again
// with the shortest lengths, parse to the same items.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "quillon/core/errors.h"
#include "quillon/memd/enums.h"
#include "quillon/ops/crud_rangescan.h"

namespace {

using quillon::RangeScanItem;
namespace memd = quillon::memd;

void putLength(std::string& out, uint64_t n) {
  do {
    const auto low = static_cast<uint8_t>(n & 0x7f);
    n >>= 7;
    out.push_back(static_cast<char>(n != 0 ? (low | 0x80) : low));
  } while (n != 0);
}

template <class T>
void putBE(std::string& out, T v) {
  for (int shift = 8 * static_cast<int>(sizeof(T)) - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string encode(const std::vector<RangeScanItem>& items, bool keysOnly) {
  std::string out;
  for (const RangeScanItem& it : items) {
    if (!keysOnly) {
      putBE(out, it.Flags);
      putBE(out, it.Expiry);
      putBE(out, it.SeqNo);
      putBE(out, it.Cas);
      out.push_back(static_cast<char>(it.Datatype));
    }
    putLength(out, it.Key.size());
    out.append(it.Key.view());
    if (!keysOnly) {
      putLength(out, it.Value.size());
      out.append(it.Value.view());
    }
  }
  return out;
}

bool same(const RangeScanItem& a, const RangeScanItem& b) {
  return a.Key == b.Key && a.Value == b.Value && a.Flags == b.Flags && a.Cas == b.Cas && a.Expiry == b.Expiry &&
         a.SeqNo == b.SeqNo && a.Datatype == b.Datatype;
}

bool inside(const memd::Bytes& part, const uint8_t* begin, const uint8_t* end) {
  return part.empty() || (part.data() >= begin && part.data() + part.size() <= end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool keysOnly = (data[0] & 1) != 0;
  const bool noDecompression = (data[0] & 2) != 0;
  const std::size_t maxItems = (data[0] >> 2) == 0 ? SIZE_MAX : std::size_t{data[0]} >> 2;
  // A copy of exactly the value's bytes, so that a read past it is one past the buffer.
  const std::vector<uint8_t> buf(data + 1, data + size);
  const memd::Bytes value = memd::Bytes::Borrow(buf);
  const uint8_t* begin = buf.data();
  const uint8_t* end = buf.data() + buf.size();

  base::Result<std::vector<RangeScanItem>> items = quillon::parseRangeScanItems(value, keysOnly, noDecompression, maxItems);
  if (!items) {
    TW_FUZZ_CHECK(base::Is(items.error(), quillon::errProtocol) ||
                  base::Is(items.error(), quillon::errDecodingFailure));
    TW_FUZZ_CHECK(!items.error().Message().empty());
    return 0;
  }
  TW_FUZZ_CHECK(buf.empty() == items->empty());
  TW_FUZZ_CHECK(items->size() <= maxItems);
  const uint8_t* last = begin;
  for (const RangeScanItem& it : *items) {
    TW_FUZZ_CHECK(inside(it.Key, begin, end) && !it.Key.empty());
    TW_FUZZ_CHECK(it.Key.data() >= last);
    last = it.Key.data() + it.Key.size();
    if (keysOnly) {
      TW_FUZZ_CHECK(it.Value.empty() && it.Flags == 0 && it.Cas == 0 && it.Expiry == 0 && it.SeqNo == 0 &&
                    it.Datatype == 0);
      continue;
    }
    const bool compressed = (it.Datatype & memd::DatatypeFlagCompressed) != 0;
    // Decompression clears the flag; a value still flagged is the reply's own bytes.
    if (!noDecompression) TW_FUZZ_CHECK(!compressed);
    if (compressed || noDecompression) TW_FUZZ_CHECK(inside(it.Value, begin, end));
    if (inside(it.Value, begin, end) && !it.Value.empty()) {
      TW_FUZZ_CHECK(it.Value.data() >= last);
      last = it.Value.data() + it.Value.size();
    }
  }

  // Written again (decompressed values stay plain), the items read back the same.
  const std::string again = encode(*items, keysOnly);
  base::Result<std::vector<RangeScanItem>> back =
      quillon::parseRangeScanItems(memd::Bytes::Borrow(again), keysOnly, true, maxItems);
  TW_FUZZ_CHECK(back.has_value() && back->size() == items->size());
  for (std::size_t i = 0; i < items->size(); ++i) TW_FUZZ_CHECK(same((*items)[i], (*back)[i]));
  return 0;
}
