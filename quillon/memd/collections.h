// The collection-id prefix of keys: which opcodes carry it, and its unsigned LEB128 encoding (7
// bits per byte, least significant group first, bit 7 set on every byte but the last; at most 5
// bytes for a 32-bit id).
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "quillon/memd/cmd.h"

namespace quillon::memd {

// The longest prefix of a 32-bit id.
inline constexpr std::size_t MaxULEB128_32Length = 5;

// Whether the key of `command` begins with the collection id when the connection has
// FeatureCollections enabled (34 opcodes; CmdGetRandom carries the id in its extras instead).
bool HasCollectionPrefix(CmdCode command);

struct ULEB128_32 {
  uint32_t value = 0;
  std::size_t n = 0;  // bytes used
};

// Errors: "no data provided" for no bytes, "encoded number is longer than provided data" when the
// bytes end while bit 7 is still set, "encoded data is longer than 32 bits" for a sixth byte or a
// value above 32 bits (the first of these tests that applies wins).
base::Result<ULEB128_32> DecodeULEB128_32(std::span<const uint8_t> b);

// Writes `v` at `out` (room for MaxULEB128_32Length bytes); returns the bytes written.
std::size_t EncodeULEB128_32(uint32_t v, uint8_t* out);

}  // namespace quillon::memd
