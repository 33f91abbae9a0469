// CRC-32C (Castagnoli polynomial, reflected 0x82F63B78): the checksum of the storage engine's
// table records and of the key-value protocol's frames. Values are the standard ones ("123456789"
// gives 0xE3069283), so a CRC computed here equals one computed by any other CRC-32C code.
//
// Extend takes the CRC of the bytes seen so far (0 for none) and returns the CRC of those bytes
// followed by `data`: Extend(Value(a), b) == Value(a + b). It uses the processor's CRC32
// instruction (SSE 4.2) when the processor has it and a table otherwise; both give the same value.
//
// No state beyond constant tables and a dispatch chosen once; every function may be called from
// any thread. The package uses nothing but the standard library, so shared libraries can link it
// (it is built position-independent).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crc32c {

uint32_t Extend(uint32_t crc, const void* data, std::size_t n);

inline uint32_t Value(const void* data, std::size_t n) { return Extend(0, data, n); }
inline uint32_t Value(std::span<const uint8_t> data) { return Extend(0, data.data(), data.size()); }
inline uint32_t Value(std::string_view data) { return Extend(0, data.data(), data.size()); }

// Whether Extend runs on the processor's CRC32 instruction.
bool HardwareAccelerated();

// The byte-at-a-time table behind the portable path: entry b is the register after byte b is fed
// into a zero register. For modules that keep the table itself rather than call Extend.
const std::array<uint32_t, 256>& Table();

namespace detail {
// The two implementations behind Extend, for tests and benchmarks. ExtendHardware may only be
// called when HardwareAccelerated() is true.
uint32_t ExtendPortable(uint32_t crc, const void* data, std::size_t n);
uint32_t ExtendHardware(uint32_t crc, const void* data, std::size_t n);
}  // namespace detail

}  // namespace crc32c
