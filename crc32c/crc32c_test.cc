#include "crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace crc32c {
namespace {

std::string Bytes(std::size_t n, auto fill) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(fill(i));
  return s;
}

// Known values: the usual check string and the iSCSI test vectors of RFC 3720, B.4.
TEST(Crc32c, KnownValues) {
  struct Case {
    std::string name;
    std::string data;
    uint32_t crc;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"check string", "123456789", 0xE3069283},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AA},
      {"32 ones", std::string(32, '\xff'), 0x62A8AB43},
      {"ascending", Bytes(32, [](std::size_t i) { return i; }), 0x46DD794E},
      {"descending", Bytes(32, [](std::size_t i) { return 31 - i; }), 0x113FDB5C},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value(c.data), c.crc) << c.name;
    EXPECT_EQ(detail::ExtendPortable(0, c.data.data(), c.data.size()), c.crc) << c.name;
    if (HardwareAccelerated()) {
      EXPECT_EQ(detail::ExtendHardware(0, c.data.data(), c.data.size()), c.crc) << c.name;
    }
  }
}

// Both paths fold 8 bytes at a time and finish byte by byte: every length around those steps and
// every misaligned start must give the same value, and extending piecewise the value of the whole.
TEST(Crc32c, PathsAgreeOnEveryLengthAndAlignment) {
  const std::string data = Bytes(200, [](std::size_t i) { return i * 131 + 7; });
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t n = 0; start + n <= 80; ++n) {
      const char* p = data.data() + start;
      const uint32_t portable = detail::ExtendPortable(0, p, n);
      if (HardwareAccelerated()) {
        ASSERT_EQ(detail::ExtendHardware(0, p, n), portable) << start << "+" << n;
      }
      for (std::size_t cut = 0; cut <= n; cut += 3)
        ASSERT_EQ(Extend(Extend(0, p, cut), p + cut, n - cut), portable) << start << "+" << n << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace crc32c
