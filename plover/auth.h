// The SDK's stock authenticator and the adapter that hands an Authenticator to the core client.
//
// PasswordAuthenticator answers every service with its one user name and password and offers no
// client certificate. coreAuthWrapper is what the core client's agent configuration holds: it
// forwards every call to the Authenticator it wraps and passes answers and errors through
// unchanged, so the core client alone decides what a failure means.
//
// Thread safety: both are immutable after construction; the core client calls them from many
// connections at once, which the wrapped Authenticator must allow (authenticator.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plover/authenticator.h"

namespace plover {

class PasswordAuthenticator final : public Authenticator {
 public:
  PasswordAuthenticator() = default;
  PasswordAuthenticator(std::string username, std::string password)
      : Username(std::move(username)), Password(std::move(password)) {}

  // No client certificate, for any request.
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(
      const AuthCertRequest& req) override;
  // Exactly one pair, for any request.
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override;
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

  std::string Username;
  std::string Password;
};

class coreAuthWrapper final : public quillon::AuthProvider {
 public:
  explicit coreAuthWrapper(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}

  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(
      const quillon::AuthCertRequest& req) override;
  base::Result<std::vector<quillon::UserPassPair>> Credentials(const quillon::AuthCredsRequest& req) override;
  bool SupportsNonTLS() override { return auth_->SupportsNonTLS(); }
  bool SupportsTLS() override { return auth_->SupportsTLS(); }

 private:
  std::shared_ptr<Authenticator> auth_;  // never null
};

}  // namespace plover
