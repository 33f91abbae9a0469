#include "toolshed/utils/gzip/gzip.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace toolshed::utils::gzip {
namespace {

// zlib's own gzip reader, so that the stream is checked by what consumers use.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream does not end where it should";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip trailer";
  inflateEnd(&zs);
  return out;
}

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
