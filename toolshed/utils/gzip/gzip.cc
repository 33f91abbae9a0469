#include "toolshed/utils/gzip/gzip.h"

#include <zlib.h>

#include <limits>

namespace toolshed::utils::gzip {

base::Result<std::string> Compress(std::string_view in) {
  // avail_in is 32 bits wide; a larger buffer would be cut short without a word.
  if (in.size() > std::numeric_limits<uInt>::max())
    return std::unexpected(base::Error::New("gzip input too large"));
  z_stream zs{};
  // 15 window bits, +16 for the gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(base::Error::New("could not start gzip compression"));
  // deflateBound is enough for a single Z_FINISH call.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(base::Error::New("gzip compression failed"));
  return out;
}

}  // namespace toolshed::utils::gzip
