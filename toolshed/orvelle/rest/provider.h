// The credentials source of the cluster REST client.
//
// The client asks its Provider, before every request, for the user agent and for the user name
// and password to send to the node the request goes to; implementations decide per node (fixed
// credentials, credentials fetched from another service, ...).
//
// Thread safety: the client is shared by many tasks, so implementations must allow concurrent
// calls of both methods. The client holds its provider by shared_ptr for its whole life.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace toolshed::orvelle::rest {

// A user name and password. Secrets: never logged, never written to any serialised form (hence
// no field list and no text form).
struct Credentials {
  std::string username{};
  std::string password{};
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The credentials for host, the base URL ("https://node:18091") of the node a request goes to.
  virtual base::Result<Credentials> GetCredentials(std::string_view host) = 0;
  // The "User-Agent" of every request.
  virtual std::string GetUserAgent() = 0;
};

}  // namespace toolshed::orvelle::rest
