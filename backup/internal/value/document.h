// One document change as backup and restore pass it along, with its metadata and datatype bits, and
// the packed metadata layout the storage files keep.
//
// Packed metadata is big-endian: flags (4), expiry (4), lock time (4), CAS (8), revision sequence
// number (8), datatype (1) = 29 bytes. When extended attributes are given, even an empty list, a
// 4-byte length and the attributes follow (33 bytes and more). Absent and empty attributes are
// different packed forms and survive a round trip as such.
//
// Hot path: restore decodes one packed record per document, so UnpackMetaData returns a view of
// the caller's bytes and the PackInto forms write into the caller's buffer; neither allocates.
//
// MetaData's JSON form uses the keys "flags", "expiry", "locktime", "cas", "revseqno" and
// "datatype"; the datatype is written as its number. Documents have no JSON form.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

// Bytes of packed metadata without extended attributes.
inline constexpr std::size_t PackedMetaDataSizeCurrent = 29;
// Packed metadata with extended attributes: the 29 bytes, then the 4-byte attribute length.
inline constexpr std::size_t PackedMetaDataXattrHeaderSize = PackedMetaDataSizeCurrent + 4;

// Every malformed packed metadata record wraps this, so callers can tell bad input from I/O errors.
inline const base::Error ErrInvalidPackedMetaData = base::Error::New("invalid packed metadata");
// The largest document value: 20 MiB of body with up to 1 MiB of extended attributes. A compressed
// value that claims to decode to more is corrupt.
inline constexpr std::size_t MaxDocumentValueLength = 21u << 20;
// A compressed value that is not valid Snappy block data.
inline const base::Error ErrCorruptSnappy = base::Error::New("snappy: corrupt input");

enum DocumentType : int64_t {
  DocumentTypeMutation = 0,
  DocumentTypeDeletion = 1,
  DocumentTypeExpiration = 2,
};

// Datatype bits of a document's value.
struct DataType {
  uint8_t bits = 0;

  constexpr void Set(DataType d) { bits |= d.bits; }
  constexpr void Clear(DataType d) { bits &= static_cast<uint8_t>(~d.bits); }
  constexpr void Toggle(DataType d) { bits ^= d.bits; }
  // True when d is 0 or when any (not every) bit of d is set.
  constexpr bool Has(DataType d) const { return d.bits == 0 || (bits & d.bits) != 0; }
  // "%d (%s)": the number, then "snappy" if compressed, "json" or "binary", "xattrs" if set.
  std::string String() const;

  // JSON: the bits as a number.
  void MarshalJSON(base::JsonWriter& w) const { w.Uint(bits); }
  base::Result<void> UnmarshalJSON(std::string_view raw);

  friend constexpr DataType operator|(DataType a, DataType b) { return DataType{static_cast<uint8_t>(a.bits | b.bits)}; }
  friend constexpr bool operator==(DataType, DataType) = default;
};

inline constexpr DataType DataTypeRawBytes{0};
inline constexpr DataType DataTypeJSON{1};
inline constexpr DataType DataTypeCompressed{2};
inline constexpr DataType DataTypeXATTRS{4};

struct MetaData {
  uint32_t flags = 0;
  uint32_t expiry = 0;  // Unix seconds; 0 = never expires
  uint32_t lock_time = 0;
  uint64_t cas = 0;
  uint64_t rev_seqno = 0;
  DataType data_type;

  // The packed form; with xattrs (even empty) also their length and bytes. Fails only for
  // attributes too long for the 32-bit length field.
  base::Result<std::vector<uint8_t>> PackMetaData(std::optional<std::span<const uint8_t>> xattrs = std::nullopt) const;

  // Writes the 29 bytes without attribute length into the front of buf; fails when buf is shorter.
  base::Result<void> PackInto(std::span<uint8_t> buf) const;

  // Writes what PackMetaData would return into the front of buf and returns the bytes written;
  // fails, writing nothing, when buf is shorter than PackedMetaDataSize(xattrs).
  base::Result<std::size_t> PackMetaDataInto(std::span<uint8_t> buf,
                                             std::optional<std::span<const uint8_t>> xattrs = std::nullopt) const;

  friend bool operator==(const MetaData&, const MetaData&) = default;

  static constexpr std::string_view kGoName = "value.MetaData";
  static constexpr auto kFields = std::make_tuple(
      base::F("Flags", &MetaData::flags, "flags"), base::F("Expiry", &MetaData::expiry, "expiry"),
      base::F("LockTime", &MetaData::lock_time, "locktime"), base::F("Cas", &MetaData::cas, "cas"),
      base::F("RevSeqno", &MetaData::rev_seqno, "revseqno"), base::F("DataType", &MetaData::data_type, "datatype"));
};

// A decoded packed metadata record. xattrs views the input bytes: absent when the record had no
// attribute length, empty when it had a length of 0.
struct UnpackedMetaData {
  MetaData meta;
  std::optional<std::span<const uint8_t>> xattrs;
};

// Bytes of the packed form: 29 without attributes, 33 + n with n attribute bytes.
constexpr std::size_t PackedMetaDataSize(std::optional<std::span<const uint8_t>> xattrs) {
  return xattrs ? PackedMetaDataXattrHeaderSize + xattrs->size() : PackedMetaDataSizeCurrent;
}

// Decodes a record of exactly 29 bytes, or of 33 + n bytes whose length field says n. Anything
// else (short, a cut length field, attributes longer or shorter than their length) fails with
// ErrInvalidPackedMetaData in the chain; nothing past packed.size() is read.
base::Result<UnpackedMetaData> UnpackMetaData(std::span<const uint8_t> packed);

// One change of one document. The document owns its key and value; Compress and Inflate change
// the value and the compressed bit together, so meta.data_type always describes value.
struct Document {
  DocumentType type = DocumentTypeMutation;
  uint64_t seq_no = 0;
  uint32_t collection_id = 0;
  std::vector<uint8_t> key;
  MetaData meta;
  std::vector<uint8_t> value;
  bool encrypted = false;

  bool Deleted() const { return type == DocumentTypeDeletion || type == DocumentTypeExpiration; }
  std::size_t Size() const { return key.size() + value.size(); }
  // Expiry set and before the current Unix time (both as unsigned 32-bit seconds).
  bool Expired() const;

  // Snappy-compresses the value unless it is empty or already compressed. The compressed form is
  // kept only when it is not longer than the original; otherwise nothing changes.
  base::Result<void> Compress();
  // Decodes a compressed value in place and clears the bit; on corrupt data nothing changes.
  base::Result<void> Inflate();
  // The decoded value (a copy of the stored one when it is not compressed); the document is kept.
  base::Result<std::vector<uint8_t>> Tempflate() const;
};

}  // namespace backup::value
