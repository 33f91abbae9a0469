/*
 * Pins down the exact bytes of a packed metadata record, the bit set that describes a value's
 * encoding, and how compression moves a document between its two forms. Expected records are built
 * from kMeta and kPacked, the same metadata as a struct and as bytes, optionally followed by a
 * four-byte length and the extended attributes. Packed output is compared with those literal bytes
 * before it goes to UnpackMetaData, so a mistake mirrored in both directions still fails. The
 * document tests check the value and its data type bits as a pair, after success and after
 * failure.
 */
#include "backup/internal/value/document.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace backup::value {
namespace {

using Bytes = std::vector<uint8_t>;

// Every field distinct so a swapped or misplaced field shows in the bytes.
const MetaData kMeta{0x01020304, 0x05060708, 0x090a0b0c, 0x1112131415161718, 0x2122232425262728, DataType{7}};
// Three 32-bit fields, two 64-bit fields and the data type byte, big-endian and without padding: 3
// * 4 + 2 * 8 + 1 = 29 bytes.
const Bytes kPacked = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x11, 0x12, 0x13,
                       0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x07};

Document Doc(DataType data_type, Bytes value) {
  Document d;
  d.meta.data_type = data_type;
  d.value = std::move(value);
  return d;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Absent and empty attributes are different records: nullopt gives the 29 bytes alone, an empty
// list gives 33 with a zero length, and five attribute bytes give 38.
TEST(MetaData, PackedFormsAreByteExactAndRoundTrip) {
  const Bytes xattrs = {'a', 'b', 'c', 'd', 'e'};
  struct Case {
    std::optional<Bytes> xattrs;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kPacked},
      {Bytes{}, Concat(kPacked, {0, 0, 0, 0})},
      {xattrs, Concat(Concat(kPacked, {0, 0, 0, 5}), xattrs)},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const uint8_t>> in;
    // Leaving the span unset for nullopt keeps the absent case apart from a present but empty one.
    if (c.xattrs) in = *c.xattrs;
    auto packed = kMeta.PackMetaData(in);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(*packed, c.want);
    EXPECT_EQ(PackedMetaDataSize(in), c.want.size());

    // The unpacked attributes point into packed, so packed has to stay alive and unmodified while
    // got is read.
    auto got = UnpackMetaData(*packed);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->meta, kMeta);
    ASSERT_EQ(got->xattrs.has_value(), c.xattrs.has_value());
    if (c.xattrs) {
      EXPECT_EQ(Bytes(got->xattrs->begin(), got->xattrs->end()), *c.xattrs);
      // A view of the input, not a copy.
      EXPECT_EQ(got->xattrs->data(), packed->data() + PackedMetaDataXattrHeaderSize);
    }
  }
}

// The filler 0xee shows where writing stops: the first call fills 29 of 40 bytes and leaves 11,
// the second fills 29 + 4 + 3 = 36 and leaves 4.
TEST(MetaData, PackIntoWritesOnlyItsBytes) {
  Bytes buf(40, 0xee);
  ASSERT_TRUE(kMeta.PackInto(buf).has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 29), kPacked);
  EXPECT_EQ(Bytes(buf.begin() + 29, buf.end()), Bytes(11, 0xee));  // no attribute length

  const Bytes xattrs = {1, 2, 3};
  auto n = kMeta.PackMetaDataInto(buf, std::span<const uint8_t>(xattrs));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 36u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 36), *kMeta.PackMetaData(std::span<const uint8_t>(xattrs)));
  EXPECT_EQ(Bytes(buf.begin() + 36, buf.end()), Bytes(4, 0xee));
}

// Both buffers are one byte short. The 32-byte one could take the fixed 29 bytes, so finding it
// unchanged shows that the full size is checked before the first write.
TEST(MetaData, ShortBuffersAreRefusedUntouched) {
  Bytes buf(28, 0xee);
  EXPECT_FALSE(kMeta.PackInto(buf).has_value());
  EXPECT_EQ(buf, Bytes(28, 0xee));

  Bytes room(32, 0xee);
  EXPECT_FALSE(kMeta.PackMetaDataInto(room, Bytes{}).has_value());  // 33 needed
  EXPECT_EQ(room, Bytes(32, 0xee));
}

TEST(MetaData, MalformedRecordsAreRejected) {
  // Each input is its own exact-size allocation, so a read past its end trips the sanitizer.
  auto with_length = [](uint32_t length, std::size_t extra) {
    Bytes b = Concat(kPacked, {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    // The extra bytes are independent of the claimed length, so the two can disagree either way:
    // with_length(5, 4) holds 29 + 4 + 4 = 37 bytes but claims 38.
    b.resize(b.size() + extra, 'x');
    return b;
  };
  // Sizes 30 and 32 lie between the valid forms of 29 and of at least 33 bytes. For 0xffffffff, a
  // 32-bit sum with the 33 header bytes would wrap to 32 and could pass a less-than check against
  // the 35 bytes present.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"28 bytes", Bytes(kPacked.begin(), kPacked.end() - 1)},
      {"length field cut after one byte", Concat(kPacked, {0})},
      {"length field cut after three bytes", Concat(kPacked, {0, 0, 0})},
      {"length 1, nothing follows", with_length(1, 0)},
      {"length 5, four follow", with_length(5, 4)},
      {"length 4, five follow", with_length(4, 5)},
      {"length 0, one follows", with_length(0, 1)},
      {"length far past the end", with_length(0xffffffff, 2)},
  };
  for (const auto& [name, in] : cases) {
    auto got = UnpackMetaData(in);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPackedMetaData)) << name << ": " << got.error().Message();
  }
  EXPECT_EQ(UnpackMetaData(Bytes(10)).error().Message(), "invalid packed metadata: 10 bytes, need at least 29");
  EXPECT_EQ(UnpackMetaData(with_length(5, 4)).error().Message(),
            "invalid packed metadata: extended attribute length 5 but 4 bytes follow");
}

TEST(DataType, BitsAndText) {
  // Masking 0 with anything yields 0, so a true result here needs a rule of its own for a data
  // type without bits.
  EXPECT_TRUE(DataType{0}.Has(DataTypeRawBytes));
  EXPECT_TRUE(DataTypeJSON.Has(DataTypeJSON | DataTypeCompressed));  // any bit, not all
  EXPECT_FALSE(DataTypeJSON.Has(DataTypeCompressed));

  DataType d;
  d.Set(DataTypeJSON | DataTypeXATTRS);
  EXPECT_EQ(d.bits, 5);
  // Toggling flips each given bit by itself: 5 ^ (2 | 1) = 6, so JSON goes off while compressed
  // comes on.
  d.Toggle(DataTypeCompressed | DataTypeJSON);
  EXPECT_EQ(d.bits, 6);
  // Clearing a bit that is already off has no effect: 6 without 4 and 1 leaves 2.
  d.Clear(DataTypeXATTRS | DataTypeJSON);
  EXPECT_EQ(d, DataTypeCompressed);

  // The text starts with the number, then lists snappy, the json or binary kind, and xattrs in
  // that order. Binary stands for a clear JSON bit, so it also appears next to other bits, as in 2
  // and 4.
  const std::vector<std::pair<uint8_t, std::string>> texts = {
      {0, "0 (binary)"}, {1, "1 (json)"}, {2, "2 (snappy,binary)"}, {4, "4 (binary,xattrs)"},
      {7, "7 (snappy,json,xattrs)"},
  };
  for (const auto& [bits, want] : texts) EXPECT_EQ(DataType{bits}.String(), want);
}

TEST(Document, DeletedSizeAndExpiry) {
  Document d = Doc(DataTypeRawBytes, Bytes(10));
  d.key = {'k', 'e', 'y'};
  EXPECT_FALSE(d.Deleted());
  // Three key bytes plus ten value bytes; the metadata is not counted.
  EXPECT_EQ(d.Size(), 13u);
  for (DocumentType t : {DocumentTypeDeletion, DocumentTypeExpiration}) {
    d.type = t;
    EXPECT_TRUE(d.Deleted());
  }

  EXPECT_FALSE(d.Expired());  // expiry 0: never
  // The smallest non-zero expiry and the largest one keep the outcome independent of the day the
  // test runs.
  d.meta.expiry = 1;
  EXPECT_TRUE(d.Expired());
  d.meta.expiry = std::numeric_limits<uint32_t>::max();
  EXPECT_FALSE(d.Expired());
}

// The compressed bit must change exactly when the value does; a mismatch would make a later reader
// decode plain bytes or take compressed ones as plain.
TEST(Document, CompressKeepsValueAndBitTogether) {
  Document small = Doc(DataTypeJSON, {0x8f, 0x13, 0xa7});
  // Snappy makes three random bytes longer: nothing changes.
  ASSERT_TRUE(small.Compress().has_value());
  EXPECT_EQ(small.value, Bytes({0x8f, 0x13, 0xa7}));
  EXPECT_EQ(small.meta.data_type, DataTypeJSON);

  const Bytes plain(4096, 'z');
  Document d = Doc(DataTypeJSON, plain);
  ASSERT_TRUE(d.Compress().has_value());
  EXPECT_LT(d.value.size(), plain.size());
  EXPECT_EQ(d.meta.data_type, DataTypeJSON | DataTypeCompressed);

  const Bytes compressed = d.value;
  // A second pass must not wrap the value again, since the single bit could not record two layers.
  ASSERT_TRUE(d.Compress().has_value());  // already compressed: untouched
  EXPECT_EQ(d.value, compressed);

  // Tempflate hands back the plain bytes while the document keeps its compressed value, unlike
  // Inflate below, which replaces the value and clears the bit.
  auto temp = d.Tempflate();
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(*temp, plain);
  EXPECT_EQ(d.value, compressed);

  ASSERT_TRUE(d.Inflate().has_value());
  EXPECT_EQ(d.value, plain);
  EXPECT_EQ(d.meta.data_type, DataTypeJSON);
  ASSERT_TRUE(d.Inflate().has_value());  // not compressed: untouched
  EXPECT_EQ(d.value, plain);

  // Snappy needs a length header even for no data, so compressing an empty value would make it
  // longer and the bit stays off.
  Document empty;
  ASSERT_TRUE(empty.Compress().has_value());
  EXPECT_EQ(empty.meta.data_type, DataTypeRawBytes);
}

TEST(Document, CorruptCompressedValueLeavesDocumentAsItWas) {
  // In the second input, tag 0x00 announces a one-byte literal but no byte follows. In the third,
  // the varint decodes to 2^32 - 1, a length that must be refused without allocating for it.
  const std::vector<Bytes> corrupt = {
      {},                              // no length header
      {0x05, 0x00},                    // claims 5 bytes, holds a broken tag
      {0xff, 0xff, 0xff, 0xff, 0x0f},  // claims 4 GiB from 5 bytes
  };
  for (const Bytes& value : corrupt) {
    Document d = Doc(DataTypeCompressed, value);
    auto err = d.Inflate();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(base::Is(err.error(), ErrCorruptSnappy));
    // Value and bit both survive the failure, so the document still describes itself correctly and
    // the caller can report it or pass it on unchanged.
    EXPECT_EQ(d.value, value);
    EXPECT_EQ(d.meta.data_type, DataTypeCompressed);
    EXPECT_FALSE(d.Tempflate().has_value());
  }
}

// The declared length is bounded by the largest document value, however well the data compresses:
// a value of zeros that would decode to one byte more is refused before anything is decoded.
TEST(Document, DecodedLengthIsBoundedByTheLargestValue) {
  // Both sides of the limit are tried. Compress accepts either size, so the bound belongs to
  // decoding.
  for (const std::size_t size : {MaxDocumentValueLength, MaxDocumentValueLength + 1}) {
    Document d = Doc(DataTypeRawBytes, Bytes(size, 0));
    ASSERT_TRUE(d.Compress().has_value());
    // Without the compressed bit the decoder's length check would not be exercised, so this has to
    // hold before the rest means anything.
    ASSERT_EQ(d.meta.data_type, DataTypeCompressed);
    auto decoded = d.Tempflate();
    if (size == MaxDocumentValueLength) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      EXPECT_EQ(decoded->size(), size);
      continue;
    }
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(base::Is(decoded.error(), ErrCorruptSnappy));
    EXPECT_EQ(decoded.error().Message(),
              "snappy: corrupt input: declared length 22020097 exceeds the largest document value (22020096)");
  }
}

}  // namespace
}  // namespace backup::value
