// The client SDK's source of credentials. The SDK forwards every call its core client makes of
// its quillon::AuthProvider to the Authenticator unchanged (copying the pairs into the core
// client's records); its gRPC connection takes the first pair.
//
// Thread safety: implementations must allow concurrent calls of every method.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/service_type.h"
#include "toolshed/http/tls/tls.h"

namespace plover {

// The SDK's service numbers are the core client's.
using ServiceType = quillon::ServiceType;

struct AuthCredsRequest {
  ServiceType service{};
  std::string endpoint{};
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

class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // The TLS client certificate, or null for none.
  virtual base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(
      const AuthCertRequest& req) = 0;
  virtual base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) = 0;
  virtual bool SupportsNonTLS() = 0;
  virtual bool SupportsTLS() = 0;
};

}  // namespace plover
