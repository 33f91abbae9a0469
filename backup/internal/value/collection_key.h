// The collection-id prefix of stored document keys: a stored key begins with its collection id as
// an unsigned LEB128 number, then the document key.
//
// Hot path: restore splits every stored key, so DecodeKey returns a view of the caller's bytes
// and neither copies nor allocates. The view is valid as long as the caller's bytes are.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace backup::value {

inline const base::Error ErrEncodedCollectionIDTooLarge =
    base::Error::New("encoded collection id is longer than provided data");
inline const base::Error ErrEncodedCollectionIDOverflow =
    base::Error::New("encoded collection id overflows an unsigned 32 bit integer");

struct DecodedKey {
  uint32_t collection_id = 0;
  std::span<const uint8_t> key;  // the bytes after the prefix, inside the caller's input
};

// Splits a stored key. Empty input gives collection 0 and an empty key. Fails with
// ErrEncodedCollectionIDTooLarge when the input ends inside the number and with
// ErrEncodedCollectionIDOverflow when the number is 2^32 or more. Over-long encodings of a number
// (80 00 for 0) are accepted, but not one whose bits reach past 64: those cannot be told from a
// wrapped large number, so they overflow instead of reading as a small id.
inline base::Result<DecodedKey> DecodeKey(std::span<const uint8_t> stored) {
  if (stored.empty()) return DecodedKey{};
  uint64_t id = 0;
  bool overflow = false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const uint64_t bits = stored[i] & 0x7f;
    // Up to the fifth byte the sum stays below 2^35, so it cannot wrap; any later non-zero group
    // puts the number at 2^35 or more.
    if (i < 5)
      id |= bits << (7 * i);
    else if (bits != 0)
      overflow = true;
    if ((stored[i] & 0x80) == 0) {
      if (overflow || id > UINT32_MAX) return std::unexpected(ErrEncodedCollectionIDOverflow);
      return DecodedKey{static_cast<uint32_t>(id), stored.subspan(i + 1)};
    }
  }
  return std::unexpected(ErrEncodedCollectionIDTooLarge);
}

}  // namespace backup::value
