// The core client's source of credentials: the user name and password of each connection it
// authenticates, and the TLS client certificate it offers; optionally a token instead of the
// user name and password (AuthProviderJWT).
//
// The core client calls Credentials for every key-value connection it authenticates, with the
// service and the address it dials, and accepts exactly one pair (any other count is an
// invalid-credentials error); it calls Certificate when it builds its TLS configuration. A
// provider that also derives from AuthProviderJWT and holds a token is asked for the token first.
//
// Thread safety: the core client calls a provider from many connections at once, so
// implementations must allow concurrent calls of every method.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillon/core/service_type.h"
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

// A SASL mechanism name, compared exactly and case-sensitively.
using AuthMechanism = std::string;

inline constexpr std::string_view PlainAuthMechanism = "PLAIN";
inline constexpr std::string_view ScramSha1AuthMechanism = "SCRAM-SHA1";
inline constexpr std::string_view ScramSha256AuthMechanism = "SCRAM-SHA256";
inline constexpr std::string_view ScramSha512AuthMechanism = "SCRAM-SHA512";
inline constexpr std::string_view OAuthBearerAuthMechanism = "OAUTHBEARER";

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

// Token credentials, offered by a provider that derives from this beside AuthProvider (the core
// client looks for it with dynamic_cast). The token is a secret like a password.
class AuthProviderJWT {
 public:
  virtual ~AuthProviderJWT() = default;

  // Whether a token is configured; when it is, connections authenticate with JWT's token.
  virtual bool ContainsJWT() = 0;
  // The mechanisms to offer when none are configured, given whether TLS is in use.
  virtual std::vector<AuthMechanism> DefaultAuthMechanisms(bool tls_enabled) = 0;
  virtual base::Result<std::string> JWT(const AuthCredsRequest& req) = 0;
};

}  // namespace quillon
