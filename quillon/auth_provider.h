// The core client's source of credentials: the user name and password of each connection it
// authenticates, and the TLS client certificate it offers.
//
// The core client calls Credentials for every key-value connection it authenticates, with the
// service and the address it dials, and accepts exactly one pair (any other count is an
// invalid-credentials error); it calls Certificate when it builds its TLS configuration.
//
// Thread safety: the core client calls a provider from many connections at once, so
// implementations must allow concurrent calls of every method.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/service_type.h"
#include "toolshed/http/tls/tls.h"

namespace quillon {

struct AuthCredsRequest {
  ServiceType service{};
  std::string endpoint{};  // the address the request goes to
};

struct AuthCertRequest {
  ServiceType service{};
  std::string endpoint{};
};

// Secrets: never logged (hence no field list and no text form).
struct UserPassPair {
  std::string username{};
  std::string password{};
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // The TLS client certificate, or null for none.
  virtual base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(
      const AuthCertRequest& req) = 0;
  virtual base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) = 0;
  virtual bool SupportsNonTLS() = 0;
  virtual bool SupportsTLS() = 0;
};

}  // namespace quillon
