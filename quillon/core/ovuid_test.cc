/*
 * Checks the text form for leading zeros, digit case and byte order, and that two random draws
 * differ.
 */
#include "quillon/core/ovuid.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(OvUIDTest, Format) {
  EXPECT_EQ(formatOvUID({0, 1, 2, 3, 4, 5, 6, 7}), "0001020304050607");
  EXPECT_EQ(formatOvUID({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "ffffffffffffffff");
  EXPECT_EQ(formatOvUID({0xa0, 0x0b, 0, 0, 0, 0, 0, 0x10}), "a00b000000000010");
  EXPECT_NE(randomOvUID(), randomOvUID());
}

}  // namespace
}  // namespace quillon
