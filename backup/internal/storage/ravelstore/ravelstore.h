// What this system keeps of the older storage engine's module: the CRC-32C (Castagnoli) lookup
// table that engine's checksums are computed with. Nothing here reads the engine's files, and
// nothing in the system reads the table yet; it is the one crc32c/ builds, not a second copy.
//
// The table is constant and built before main runs, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>

namespace backup::storage::ravelstore {

// Entry b is the CRC-32C register (reflected polynomial 0x82F63B78) after byte b is fed into a
// zero register.
const std::array<uint32_t, 256>& CastagnoliTable();

}  // namespace backup::storage::ravelstore
