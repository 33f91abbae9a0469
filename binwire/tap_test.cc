/*
 * Runs the flag value readers, partly through the flag table, on whole and truncated in-memory
 * streams.
 */
#include "binwire/tap.h"

#include <gtest/gtest.h>

#include "binwire/binwire_test_util.h"

namespace binwire {
namespace {

using testing::BufferReader;

TEST(Tap, ParsersReadBigEndianValues) {
  // The ninth byte must stay unread, as consumed() confirms below.
  BufferReader num({1, 2, 3, 4, 5, 6, 7, 8, 9}, 3);
  base::Result<TapItem> v = TapFlagParsers.at(TapConnectFlag::BACKFILL)(num.reader());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(std::get<uint64_t>(*v), 0x0102030405060708u);
  EXPECT_EQ(num.consumed(), 8u);

  // A count of 3, then three ids; 01 00 is 256, which a reader with swapped bytes would take for
  // 1.
  BufferReader list({0, 3, 0, 5, 1, 0, 0xff, 0xfe});
  v = TapFlagParsers.at(TapConnectFlag::LIST_VBUCKETS)(list.reader());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(std::get<std::vector<uint16_t>>(*v), (std::vector<uint16_t>{5, 256, 0xfffe}));

  BufferReader empty_list({0, 0});
  EXPECT_TRUE(std::get<std::vector<uint16_t>>(TapParseVBList(empty_list.reader()).value()).empty());
  // A flag without a value has no entry, so callers must check before using at().
  EXPECT_FALSE(TapFlagParsers.contains(TapConnectFlag::DUMP));
}

TEST(Tap, ShortInputs) {
  BufferReader none({});
  EXPECT_EQ(TapParseUint64(none.reader()).error(), ErrEOF);
  BufferReader short_num({1, 2, 3});
  EXPECT_EQ(TapParseUint64(short_num.reader()).error(), ErrUnexpectedEOF);
  // The count promises two ids, or four bytes, but only three follow.
  BufferReader short_list({0, 2, 0, 5, 1});
  EXPECT_EQ(TapParseVBList(short_list.reader()).error(), ErrUnexpectedEOF);
}

}  // namespace
}  // namespace binwire
