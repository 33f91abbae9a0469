/*
 * Maps a value's data type to its flags word; compression is ignored, and other types give 0.
 */
#include "quillon/transactions/commonflags.h"

namespace quillon {

uint32_t EncodeCommonFlags(DataType valueType, CompressionType) {
  switch (valueType) {
    case JSONType:
      return 0x02000000;
    case BinaryType:
      return 0x03000000;
    case StringType:
      return 0x04000000;
    default:
      return 0;
  }
}

}  // namespace quillon
