#include "plover/auth.h"

namespace plover {

base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> PasswordAuthenticator::Certificate(
    const AuthCertRequest&) {
  return nullptr;
}

base::Result<std::vector<UserPassPair>> PasswordAuthenticator::Credentials(const AuthCredsRequest&) {
  return std::vector<UserPassPair>{{.username = Username, .password = Password}};
}

// The SDK's requests and pairs are the core client's records, so the service number, the endpoint
// and the pairs in their order pass through as they are.
base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> coreAuthWrapper::Certificate(
    const quillon::AuthCertRequest& req) {
  return auth_->Certificate(AuthCertRequest{.service = req.service, .endpoint = req.endpoint});
}

base::Result<std::vector<quillon::UserPassPair>> coreAuthWrapper::Credentials(const quillon::AuthCredsRequest& req) {
  return auth_->Credentials(AuthCredsRequest{.service = req.service, .endpoint = req.endpoint});
}

}  // namespace plover
