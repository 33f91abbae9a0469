#include "backup/internal/storage/ravelstore/ravelstore.h"

#include "crc32c/crc32c.h"

namespace backup::storage::ravelstore {

const std::array<uint32_t, 256>& CastagnoliTable() { return crc32c::Table(); }

}  // namespace backup::storage::ravelstore
