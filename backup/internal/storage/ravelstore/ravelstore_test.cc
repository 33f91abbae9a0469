#include "backup/internal/storage/ravelstore/ravelstore.h"

#include <gtest/gtest.h>

#include <string_view>

#include "crc32c/crc32c.h"

namespace backup::storage::ravelstore {
namespace {

TEST(CastagnoliTable, IsTheCastagnoliTable) {
  const std::array<uint32_t, 256>& t = CastagnoliTable();
  EXPECT_EQ(t[0], 0u);
  EXPECT_EQ(t[1], 0xF26B8303u);
  EXPECT_EQ(t[128], 0x82F63B78u);  // the reflected polynomial itself
  EXPECT_EQ(t[255], 0xAD7D5351u);

  // Byte at a time over the table: the standard check value, and crc32c's own result.
  auto crc = [&t](std::string_view data) {
    uint32_t reg = ~0u;
    for (char c : data) reg = (reg >> 8) ^ t[(reg ^ static_cast<uint8_t>(c)) & 0xff];
    return ~reg;
  };
  EXPECT_EQ(crc("123456789"), 0xE3069283u);
  EXPECT_EQ(crc("the older engine's records"), crc32c::Value(std::string_view("the older engine's records")));
}

}  // namespace
}  // namespace backup::storage::ravelstore
