// Gzip compression of an in-memory buffer, in one call: the gzip wrapper (header and trailer)
// around deflate at zlib's default level.
//
// Compress keeps no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace toolshed::utils::gzip {

// The gzip stream of in. It fails only when zlib cannot start (out of memory) or in is larger
// than zlib takes in one call (4 GiB).
base::Result<std::string> Compress(std::string_view in);

}  // namespace toolshed::utils::gzip
