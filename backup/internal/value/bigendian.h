// Big-endian reads and writes of the packed records. Callers check lengths first; these touch
// exactly sizeof(T) bytes at p, which need not be aligned.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace backup::value::detail {

template <class T>
  requires std::is_unsigned_v<T>
inline void PutBigEndian(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
  requires std::is_unsigned_v<T>
inline T GetBigEndian(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace backup::value::detail
