/*
 * Runs DecodeKey over two tables, one of keys that split and one of inputs that fail. Accepted
 * rows compare the id and the remaining key, then check that the key points into the row's own
 * bytes. Rejected rows compare the error with the one the header defines, so a cut number is told
 * apart from an oversized one.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/internal/value/collection_key.h"

namespace backup::value {
namespace {

using Bytes = std::vector<uint8_t>;

// Repeat(0x80, 10, {0x00, 'b'}) gives ten continuation bytes with zero bits, the byte that ends
// the number, and the key "b".
Bytes Repeat(uint8_t b, std::size_t n, Bytes tail) {
  Bytes out(n, b);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(DecodeKey, SplitsTheLeb128Prefix) {
  struct Case {
    const char* what;
    Bytes stored;
    uint32_t id;
    std::string key;
  };
  // In the largest id, four 0xff bytes fill bits 0 to 27 and 0x0f fills bits 28 to 31, which gives
  // 2^32 - 1.
  const std::vector<Case> cases = {
      {"empty", {}, 0, ""},
      {"one byte", {0x08, 'k', 'e', 'y'}, 8, "key"},
      {"two bytes", {0x80, 0x01, 'a'}, 128, "a"},
      {"nothing after the id", {0x05}, 5, ""},
      {"largest id", {0xff, 0xff, 0xff, 0xff, 0x0f, 'z'}, UINT32_MAX, "z"},
      {"over-long zero", {0x80, 0x00, 'a'}, 0, "a"},
      {"over-long zero across eleven bytes", Repeat(0x80, 10, {0x00, 'b'}), 0, "b"},
      {"over-long 1 with zero groups", {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 1, ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeKey(c.stored);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got->collection_id, c.id) << c.what;
    EXPECT_EQ(std::string(got->key.begin(), got->key.end()), c.key) << c.what;
    // The key is a view of the input, not a copy.
    if (!c.key.empty()) {
      // Equal ends are enough, as the contents and so the length were compared above. Empty keys
      // are skipped because empty input yields a default span that points at nothing.
      EXPECT_EQ(got->key.data() + got->key.size(), c.stored.data() + c.stored.size()) << c.what;
    }
  }
}

TEST(DecodeKey, RejectsCutAndOversizedIds) {
  struct Case {
    const char* what;
    Bytes stored;
    // Refers to an error object of the header, which outlives the table; a temporary put here
    // would dangle.
    const base::Error& want;
  };
  const std::vector<Case> cases = {
      {"cut", {0x80, 0x80}, ErrEncodedCollectionIDTooLarge},
      {"one byte, cut", {0xff}, ErrEncodedCollectionIDTooLarge},
      {"2^32", {0x80, 0x80, 0x80, 0x80, 0x10}, ErrEncodedCollectionIDOverflow},
      {"sixth group", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, ErrEncodedCollectionIDOverflow},
      // Bits pushed past 64 must not wrap the id back into range.
      {"2^64 would wrap to 0", Repeat(0x80, 9, {0x02, 'k'}), ErrEncodedCollectionIDOverflow},
      {"2^70 would be dropped", Repeat(0x80, 10, {0x01, 'k'}), ErrEncodedCollectionIDOverflow},
      {"2^70 + 8 would read as 8", Bytes{0x88, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       ErrEncodedCollectionIDOverflow},
      {"long and cut", Repeat(0x80, 12, {}), ErrEncodedCollectionIDTooLarge},
  };
  for (const Case& c : cases) {
    auto got = DecodeKey(c.stored);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error() == c.want) << c.what << ": " << got.error().Message();
  }
  EXPECT_EQ(ErrEncodedCollectionIDTooLarge.Message(), "encoded collection id is longer than provided data");
  EXPECT_EQ(ErrEncodedCollectionIDOverflow.Message(), "encoded collection id overflows an unsigned 32 bit integer");
}

}  // namespace
}  // namespace backup::value
