#include "toolshed/utils/gzip/gzip.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolshed/utils/gzip/gzip_test_util.h"

namespace toolshed::utils::gzip {
namespace {

using testutil::Gunzip;

TEST(Compress, RoundTripsThroughInflateWithAGzipHeader) {
  // Incompressible bytes make deflate store blocks, the case where the output is larger than
  // the input.
  std::string noise(300000, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::vector<std::string> inputs = {"", "a", std::string(100000, 'z'), std::string("nul\0inside", 10), noise};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    base::Result<std::string> got = Compress(in);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_GE(got->size(), 18u);  // header of 10 bytes, trailer of 8
    EXPECT_EQ(static_cast<unsigned char>((*got)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*got)[1]), 0x8b);
    EXPECT_EQ((*got)[2], 8) << "deflate";
    EXPECT_EQ(Gunzip(*got), in);
  }
}

}  // namespace
}  // namespace toolshed::utils::gzip
