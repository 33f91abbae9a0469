/*
 * Pins the code-to-text lookups and the quiet-command predicate to fixed expectations, so adding
 * or removing a table entry shows up as a changed count.
 */
#include "binwire/codes.h"

#include <set>

#include <gtest/gtest.h>

namespace binwire {
namespace {

TEST(Codes, NamesAndUnnamedCodes) {
  EXPECT_EQ(CommandNames.size(), 74u);
  EXPECT_EQ(StatusNames.size(), 44u);
  EXPECT_EQ(String(CommandCode::GET), "GET");
  EXPECT_EQ(String(CommandCode::UPR_NOOP), "UPR_NOOP");
  EXPECT_EQ(String(CommandCode::CANCEL_RANGE_SCAN), "CANCEL_RANGE_SCAN");
  // A code without a name prints as hex padded to two digits: 0x09 keeps its zero, while 0x1234
  // takes the four it needs.
  EXPECT_EQ(String(CommandCode{0x5b}), "0x5b");
  EXPECT_EQ(String(CommandCode{0xff}), "0xff");
  EXPECT_EQ(String(Status::E2BIG_), "E2BIG");
  EXPECT_EQ(String(Status::EINVAL_), "EINVAL");
  EXPECT_EQ(String(Status::SUBDOC_BAD_MULTI), "SUBDOC_BAD_MULTI");
  EXPECT_EQ(String(Status{0x1234}), "0x1234");
  EXPECT_EQ(String(Status{0x09}), "0x09");
  EXPECT_EQ(StatusDesc.at(Status::RATE_LIMITED_MAX_CONNECTIONS), "Connections limit exceeded");
  EXPECT_EQ(StatusDesc.size(), 6u);
}

TEST(Codes, IsQuiet) {
  const std::set<int> quiet = {0x09, 0x0d, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                               0x18, 0x19, 0x1a, 0x32, 0x34, 0x36, 0x38, 0x3a, 0x3c};
  // Trying all 256 byte values also catches codes wrongly reported as quiet.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(IsQuiet(CommandCode(c)), quiet.contains(c)) << c;
}

}  // namespace
}  // namespace binwire
