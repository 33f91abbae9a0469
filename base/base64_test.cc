/*
 * Checks both directions against fixed pairs covering each padding length, then every byte value,
 * then the decoder's leniency and its exact error offsets.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTrip) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    Result<std::string> back = Base64DecodeString(c.encoded);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  // 256 is 85 * 3 + 1, so this also ends in a one-byte tail with two padding signs.
  std::vector<uint8_t> all(256);
  for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  Result<std::vector<uint8_t>> bytes = Base64Decode(Base64Encode(all));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, all);
}

TEST(Base64, DecodeAsGo) {
  EXPECT_EQ(*Base64DecodeString("Zm\r\n9v\nYg=\n="), "foob");  // line breaks are skipped
  // '9' is 61, binary 111101; its low two bits fall past the second byte, so it decodes like the
  // canonical '8' (60).
  EXPECT_EQ(*Base64DecodeString("Zm9="), "fo");                // unused bits are not checked

  struct Case {
    const char* in;
    int offset;
  } cases[] = {
      {"Z", 0},           // a quantum cut short reports its start
      {"Zg", 0},
      {"Zm9vYg", 4},
      {"Zg=", 3},         // the second "=" is missing
      {"Zg=x", 2},
      {"=", 0},
      {"Z===", 1},
      {"Zm9v!", 4},
      {"Zm9v Zm9v", 4},
      {"Zg==Zg==", 4},    // data after the padding
      {"Zg==\n\nx", 6},
  };
  // Offsets are compared through the whole message, which pins its wording too.
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

}  // namespace
}  // namespace base
