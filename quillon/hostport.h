// Splitting "host:port" addresses the way the platform's address splitter does, with its error
// texts ("address <addr>: missing port in address", "... too many colons in address", ...), since
// callers hand those errors on unchanged.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quillon {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 host
  std::string_view port;
};

// Splits at the last colon; a host that contains colons must be in brackets. The views point
// into `addr`.
base::Result<HostPort> splitHostPort(std::string_view addr);

}  // namespace quillon
