// For the TLS tests: a credentials provider whose client certificate (or error) the test sets;
// none at first, which sends an empty certificate.
#pragma once

#include <memory>
#include <vector>

#include "quillon/core/auth_provider.h"

namespace quillon::testutil {

struct CertAuth : AuthProvider {
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> cert =
      std::shared_ptr<const toolshed::http::tls::Certificate>();
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return cert;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override { return {}; }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

}  // namespace quillon::testutil
