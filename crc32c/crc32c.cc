#include "crc32c/crc32c.h"

#include <nmmintrin.h>

#include <array>
#include <cstring>

namespace crc32c {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

// Slicing-by-8 tables: kTables[0] is the byte-at-a-time table; kTables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight input bytes are folded with eight lookups.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    t[0][b] = crc;
  }
  for (uint32_t b = 0; b < 256; ++b)
    for (std::size_t k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  return t;
}

constexpr auto kTables = MakeTables();

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);  // little-endian host: the first byte is the low one
  return v;
}

using ExtendFn = uint32_t (*)(uint32_t, const void*, std::size_t);

ExtendFn Choose() { return HardwareAccelerated() ? detail::ExtendHardware : detail::ExtendPortable; }

}  // namespace

bool HardwareAccelerated() {
  static const bool available = __builtin_cpu_supports("sse4.2");
  return available;
}

const std::array<uint32_t, 256>& Table() { return kTables[0]; }

namespace detail {

uint32_t ExtendPortable(uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t s = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    const uint64_t v = Load64(p) ^ s;
    s = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^ kTables[5][(v >> 16) & 0xff] ^
        kTables[4][(v >> 24) & 0xff] ^ kTables[3][(v >> 32) & 0xff] ^ kTables[2][(v >> 40) & 0xff] ^
        kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
  }
  for (; n > 0; --n, ++p) s = (s >> 8) ^ kTables[0][(s ^ *p) & 0xff];
  return ~s;
}

__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t s = ~crc;
  for (; n >= 8; n -= 8, p += 8) s = _mm_crc32_u64(s, Load64(p));
  uint32_t s32 = static_cast<uint32_t>(s);
  for (; n > 0; --n, ++p) s32 = _mm_crc32_u8(s32, *p);
  return ~s32;
}

}  // namespace detail

uint32_t Extend(uint32_t crc, const void* data, std::size_t n) {
  static const ExtendFn fn = Choose();
  return fn(crc, data, n);
}

}  // namespace crc32c
