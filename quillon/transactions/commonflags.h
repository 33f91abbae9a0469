// The common-flags word that marks a document's data type in its user flags, as every client of
// the cluster reads it.
#pragma once

#include <cstdint>

namespace quillon {

enum DataType : int {
  UnknownType = 0,
  JSONType = 1,
  BinaryType = 2,
  StringType = 3,
};

enum CompressionType : int {
  NoCompression = 0,
  UnknownCompression = 1,
};

// JSON 0x02000000, binary 0x03000000, string 0x04000000, anything else 0. The compression type
// is not encoded: documents are never stored compressed by their flags.
uint32_t EncodeCommonFlags(DataType valueType, CompressionType compression);

}  // namespace quillon
