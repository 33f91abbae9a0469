/*
 * Encodes one document change as a table record, with key and metadata block built separately and
 * the sequence number and value passed through unchanged.
 */
#include "standin/vorrik/writer/record.h"

#include <bit>
#include <cstring>

namespace standin::vorrik::writer {

void AppendLEB128(std::string& out, uint64_t v) {
  // 300 becomes ac 02: its low seven bits 0x2c with the continuation bit, then 2. Zero still
  // yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string EncodeKey(uint32_t collection_id, std::string_view key) {
  std::string out;
  AppendLEB128(out, collection_id);
  out.append(key);
  return out;
}

std::string EncodeMetaBlock(const Document& doc) {
  std::string out(kMetaBlockFixedSize, '\0');
  std::memcpy(out.data() + 7, &doc.cas, sizeof doc.cas);  // little-endian host
  out[19] = static_cast<char>(doc.datatype);
  out[20] = doc.deletion ? 1 : 0;
  AppendLEB128(out, doc.rev_seqno);
  AppendLEB128(out, doc.expiry);
  AppendLEB128(out, std::byteswap(doc.flags));
  return out;
}

Record EncodeDocument(const Document& doc) {
  return Record{doc.seqno, EncodeKey(doc.collection_id, doc.key), EncodeMetaBlock(doc), doc.value};
}

uint64_t MetaBlockCAS(std::string_view meta) {
  uint64_t cas = 0;
  // The CAS field ends at 7 + 8 = 15 bytes.
  if (meta.size() >= 15) std::memcpy(&cas, meta.data() + 7, sizeof cas);
  return cas;
}

}  // namespace standin::vorrik::writer
