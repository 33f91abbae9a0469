// Host names as the cluster configuration's roads use them: the source host a document is parsed
// with, and the host a node entry names. IPv6 literals always come out in square brackets, so
// that appending ":port" gives a dialable address.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillon {

// The host of "host:port" ("[::1]:11210" gives "[::1]"); fails with the address-splitting error
// when there is no port or an IPv6 literal is not bracketed.
base::Result<std::string> hostFromHostPort(std::string_view address);

// A node's host name: the source host when the name is empty; a name holding a colon in
// brackets, unless it has them already (a "$HOST" replaced by a bracketed source host).
std::string getHostname(std::string_view hostname, std::string_view source_host);

// hostFromHostPort of a URI's host-and-port part; the URI unchanged when it does not parse or
// that part has no port.
std::string hostnameFromURI(std::string_view uri);

}  // namespace quillon
