// Host-and-port addresses split as Go's net.SplitHostPort splits them, error texts included
// ("address x: missing port in address").
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Views into the address that was split.
struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 host
  std::string_view port;
};

// Splits at the last colon; a host that holds colons must be in brackets. The port is not checked.
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace base
