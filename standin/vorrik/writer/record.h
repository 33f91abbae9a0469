// Table records as the storage engine stores them, and the encoding of a document change into
// one: the key is the collection id as an unsigned LEB128 number followed by the document key;
// the metadata block is laid out as the restore decodes it:
//
//   offset 0..6   not read (zero here)       offset 19  datatype
//   offset 7..14  CAS, little-endian         offset 20  bit 0: deletion
//   offset 15..18 not read (zero here)       offset 21  LEB128: revision seqno, expiry, flags
//
// The flags number holds the document's flags with their four bytes reversed (the restore
// reverses them back).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace standin::vorrik::writer {

// One record exactly as a table holds it.
struct Record {
  uint64_t seqno = 0;
  std::string key{};
  std::string meta{};
  std::string value{};
};

// One change of one document.
struct Document {
  uint64_t seqno = 0;
  uint32_t collection_id = 0;
  std::string key{};
  bool deletion = false;
  uint64_t cas = 0;
  uint8_t datatype = 0;
  uint64_t rev_seqno = 0;
  uint32_t expiry = 0;
  uint32_t flags = 0;
  std::string value{};
};

inline constexpr std::size_t kMetaBlockFixedSize = 21;

void AppendLEB128(std::string& out, uint64_t v);
// The collection id's LEB128 prefix, then the key.
std::string EncodeKey(uint32_t collection_id, std::string_view key);
std::string EncodeMetaBlock(const Document& doc);
Record EncodeDocument(const Document& doc);

// The CAS a metadata block holds; 0 when the block is too short to hold one.
uint64_t MetaBlockCAS(std::string_view meta);

}  // namespace standin::vorrik::writer
