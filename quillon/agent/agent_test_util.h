// For the agent tests: a credentials provider that offers a bearer token (or says it has none),
// and counts how often it was asked whether it holds one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/auth_provider.h"

namespace quillon::testutil {

class TokenAuth final : public AuthProvider, public AuthProviderJWT {
 public:
  explicit TokenAuth(bool hasToken) : hasToken_(hasToken) {}
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"", ""}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
  bool ContainsJWT() override {
    ++asked;
    return hasToken_;
  }
  std::vector<AuthMechanism> DefaultAuthMechanisms(bool) override { return {std::string(OAuthBearerAuthMechanism)}; }
  // The token the simulated cluster is told to accept.
  base::Result<std::string> JWT(const AuthCredsRequest&) override { return std::string("TOKEN"); }

  std::atomic<int> asked{0};

 private:
  const bool hasToken_;
};

}  // namespace quillon::testutil
