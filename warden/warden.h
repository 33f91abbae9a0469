// warden: the cluster-authentication library's facade. A service process started by the cluster
// manager learns here the internal credentials of the cluster's nodes.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace warden {

// The special internal user name and the password that the cluster manager set for the node at
// hostport ("10.0.0.1:8091"), as (user, password). Fails with the library's "not initialised"
// error when no default authenticator was started.
base::Result<std::pair<std::string, std::string>> GetHTTPServiceAuth(std::string_view hostport);

}  // namespace warden
