/*
 * Packs document metadata into big-endian records, reads them back, and compresses or decodes
 * document values with Snappy. PackMetaData allocates and hands over to PackMetaDataInto, which
 * places PackInto's fixed part first and the optional attributes behind it. UnpackMetaData reads
 * the same offsets, so a layout change has to be made on both sides. Inflate and Tempflate share
 * Decode, which has SnappyLength check the claimed length before it allocates. The compressed bit
 * in the metadata decides whether a value is decoded, so value and bit must change together.
 */
#include "backup/internal/value/document.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <snappy.h>

#include "backup/internal/value/bigendian.h"

namespace backup::value {

using detail::GetBigEndian;
using detail::PutBigEndian;

// For example, bits 3 gives "3 (snappy,json)" and bits 4 gives "4 (binary,xattrs)".
std::string DataType::String() const {
  std::string names;
  if (Has(DataTypeCompressed)) names = "snappy,";
  names += Has(DataTypeJSON) ? "json" : "binary";
  if (Has(DataTypeXATTRS)) names += ",xattrs";
  return fmt::format("{} ({})", bits, names);
}

base::Result<void> DataType::UnmarshalJSON(std::string_view raw) {
  uint8_t v = bits;  // null keeps the bits, as for any number
  // Decoding goes into the local copy, so a failure leaves bits as they were.
  if (auto r = base::Unmarshal(raw, v); !r) return r;
  bits = v;
  return {};
}

base::Result<std::vector<uint8_t>> MetaData::PackMetaData(std::optional<std::span<const uint8_t>> xattrs) const {
  // Sized by the same function PackMetaDataInto checks against, so the only error left to pass on
  // is an attribute list that is too long.
  std::vector<uint8_t> out(PackedMetaDataSize(xattrs));
  if (auto n = PackMetaDataInto(out, xattrs); !n) return std::unexpected(n.error());
  return out;
}

base::Result<void> MetaData::PackInto(std::span<uint8_t> buf) const {
  if (buf.size() < PackedMetaDataSizeCurrent)
    return std::unexpected(base::Errorf("buffer of {} bytes cannot hold {} bytes of packed metadata", buf.size(),
                                        PackedMetaDataSizeCurrent));
  uint8_t* p = buf.data();
  // Each offset is the sum of the widths before it: 4 + 4 + 4 puts cas at 12, 8 more rev_seqno at
  // 20, and 8 more the datatype at 28. Changing a field's width means moving all later offsets
  // here and in UnpackMetaData.
  PutBigEndian(p, flags);
  PutBigEndian(p + 4, expiry);
  PutBigEndian(p + 8, lock_time);
  PutBigEndian(p + 12, cas);
  PutBigEndian(p + 20, rev_seqno);
  p[28] = data_type.bits;
  return {};
}

base::Result<std::size_t> MetaData::PackMetaDataInto(std::span<uint8_t> buf,
                                                     std::optional<std::span<const uint8_t>> xattrs) const {
  // A longer list cannot be described by the length field; truncating it would corrupt the record.
  if (xattrs && xattrs->size() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(base::Errorf("extended attributes of {} bytes are too long to pack", xattrs->size()));
  const std::size_t size = PackedMetaDataSize(xattrs);
  if (buf.size() < size)
    return std::unexpected(
        base::Errorf("buffer of {} bytes cannot hold {} bytes of packed metadata", buf.size(), size));
  (void)PackInto(buf);
  // Tests presence, not length: an empty list still writes a zero length and makes a 33-byte
  // record, which unpacks as empty instead of absent. The cast below loses nothing because the
  // size was checked against 32 bits above.
  if (xattrs) {
    PutBigEndian(buf.data() + PackedMetaDataSizeCurrent, static_cast<uint32_t>(xattrs->size()));
    if (!xattrs->empty()) std::copy(xattrs->begin(), xattrs->end(), buf.begin() + PackedMetaDataXattrHeaderSize);
  }
  // May be less than buf.size(); bytes past it are left untouched.
  return size;
}

base::Result<UnpackedMetaData> UnpackMetaData(std::span<const uint8_t> packed) {
  const std::size_t n = packed.size();
  // Comes before any read, as the fixed fields below are read without further checks.
  if (n < PackedMetaDataSizeCurrent)
    return std::unexpected(
        base::Errorf("{}: {} bytes, need at least {}", ErrInvalidPackedMetaData, n, PackedMetaDataSizeCurrent));
  // Catches 30 to 32 bytes, where the length field has begun but is incomplete.
  if (n != PackedMetaDataSizeCurrent && n < PackedMetaDataXattrHeaderSize)
    return std::unexpected(base::Errorf("{}: {} bytes cut the extended attribute length short", ErrInvalidPackedMetaData, n));

  const uint8_t* p = packed.data();
  UnpackedMetaData out;
  out.meta.flags = GetBigEndian<uint32_t>(p);
  out.meta.expiry = GetBigEndian<uint32_t>(p + 4);
  out.meta.lock_time = GetBigEndian<uint32_t>(p + 8);
  out.meta.cas = GetBigEndian<uint64_t>(p + 12);
  out.meta.rev_seqno = GetBigEndian<uint64_t>(p + 20);
  out.meta.data_type.bits = p[28];
  if (n == PackedMetaDataSizeCurrent) return out;

  const uint32_t length = GetBigEndian<uint32_t>(p + PackedMetaDataSizeCurrent);
  // Cannot wrap, since n is at least 33 here. A 38-byte record holds 5 attribute bytes, and its
  // length field must say 5.
  const std::size_t held = n - PackedMetaDataXattrHeaderSize;
  if (length != held)
    return std::unexpected(base::Errorf("{}: extended attribute length {} but {} bytes follow",
                                        ErrInvalidPackedMetaData, length, held));
  // Points into the caller's bytes, so it is valid only while they are.
  out.xattrs = packed.subspan(PackedMetaDataXattrHeaderSize);
  return out;
}

bool Document::Expired() const {
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  // Zero has to be excluded explicitly, as it would otherwise compare as long past. An expiry
  // equal to now does not count as expired yet.
  return meta.expiry != 0 && meta.expiry < now;
}

namespace {

// The decoded length of a Snappy block, refused when it is more than the largest document value
// or more than the data could yield (every element of the format yields at most 64 bytes per byte
// it takes), so that a corrupt length costs nothing.
base::Result<std::size_t> SnappyLength(std::span<const uint8_t> in) {
  std::size_t length = 0;
  const char* p = reinterpret_cast<const char*>(in.data());
  if (!snappy::GetUncompressedLength(p, in.size(), &length)) return std::unexpected(ErrCorruptSnappy);
  if (length > MaxDocumentValueLength)
    return std::unexpected(base::Errorf("{}: declared length {} exceeds the largest document value ({})",
                                        ErrCorruptSnappy, length, MaxDocumentValueLength));
  // Dividing the length avoids overflow from multiplying the size. Rounding down makes the limit
  // slightly loose: 10 input bytes pass with a length of 703 and fail with 704.
  if (length / 64 > in.size())
    return std::unexpected(
        base::Errorf("{}: declared length {} from {} bytes", ErrCorruptSnappy, length, in.size()));
  return length;
}

base::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> in) {
  base::Result<std::size_t> length = SnappyLength(in);
  if (!length) return std::unexpected(length.error());
  // Decoded into memory that is not filled first: the pages of a corrupt value's claimed length
  // are never touched.
  auto out = std::make_unique_for_overwrite<uint8_t[]>(*length);
  // Writes as many bytes as the block declares, which is the size just allocated. On failure any
  // partial output is dropped with the buffer.
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.get())))
    return std::unexpected(ErrCorruptSnappy);
  return std::vector<uint8_t>(out.get(), out.get() + *length);
}

}  // namespace

base::Result<void> Document::Compress() {
  // Compressing twice would leave a value that one Inflate could not restore, as a single bit
  // records the state.
  if (value.empty() || meta.data_type.Has(DataTypeCompressed)) return {};
  // RawCompress needs room for its worst case, which is larger than the input.
  std::vector<uint8_t> out(snappy::MaxCompressedLength(value.size()));
  std::size_t length = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(value.data()), value.size(), reinterpret_cast<char*>(out.data()),
                      &length);
  if (length == 0) return std::unexpected(base::Error::New("document value was not compressed properly"));
  // Still a success, so callers must look at the datatype bit to learn which form they hold. For
  // 100 bytes, a result of 100 is kept and 101 is dropped.
  if (length > value.size()) return {};
  out.resize(length);
  value = std::move(out);
  // Toggle sets the bit here because the check at the top found it clear.
  meta.data_type.Toggle(DataTypeCompressed);
  return {};
}

base::Result<void> Document::Inflate() {
  if (!meta.data_type.Has(DataTypeCompressed)) return {};
  // Decoded into a separate buffer, so value survives an error. An empty value marked compressed
  // is an error too, as a Snappy block holds at least its length.
  auto decoded = Decode(value);
  if (!decoded) return std::unexpected(decoded.error());
  value = std::move(*decoded);
  meta.data_type.Toggle(DataTypeCompressed);
  return {};
}

base::Result<std::vector<uint8_t>> Document::Tempflate() const {
  // Returns a copy, so the caller may change the result without affecting the document.
  if (!meta.data_type.Has(DataTypeCompressed)) return value;
  return Decode(value);
}

}  // namespace backup::value
