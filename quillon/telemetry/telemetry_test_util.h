// For the telemetry tests: endpoints by address and a credentials provider with a fixed answer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/auth_provider.h"
#include "quillon/topology/route_config.h"

namespace quillon::testutil {

inline routeEndpoint Ep(std::string address) {
  routeEndpoint ep;
  ep.Address = std::move(address);
  return ep;
}

// Answers every request with what it was built with, and keeps the requests.
class FixedAuth final : public AuthProvider {
 public:
  explicit FixedAuth(base::Result<std::vector<UserPassPair>> creds) : creds_(std::move(creds)) {}
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(const AuthCertRequest&) override {
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    std::lock_guard lock(mu);
    asked.push_back(req);
    return creds_;
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  std::mutex mu;  // guards asked
  std::vector<AuthCredsRequest> asked;

 private:
  base::Result<std::vector<UserPassPair>> creds_;
};

}  // namespace quillon::testutil
