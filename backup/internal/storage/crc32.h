// The lookup table of the standard CRC-32 (IEEE polynomial, reflected) that the "threnn" store's
// checksums use. Built at compile time; constant, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>

namespace backup::storage {

namespace detail {
constexpr std::array<uint32_t, 256> MakeIEEETable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}
}  // namespace detail

inline constexpr std::array<uint32_t, 256> IEEETable = detail::MakeIEEETable();

}  // namespace backup::storage
