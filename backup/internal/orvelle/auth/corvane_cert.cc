#include "backup/internal/orvelle/auth/corvane_cert.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/http/tls/tls.h"

namespace backup::orvelle::auth {

base::Result<std::string> CorvaneProdCert() {
  const char* path = std::getenv(std::string(kCorvaneProdCertEnv).c_str());
  if (path == nullptr || *path == '\0')
    return std::unexpected(base::Error::New(fmt::format(
        "the hosted service's root certificate is not configured: set {} to its PEM file", kCorvaneProdCertEnv)));
  base::Result<std::string> pem = toolshed::fs::util::ReadIfProvided(path);
  if (!pem)
    return std::unexpected(base::Errorf("could not read the hosted service's root certificate: {}", pem.error()));
  if (!toolshed::http::tls::CertPool::New(false)->AppendCertsFromPEM(*pem))
    return std::unexpected(base::Error::New(
        fmt::format("the hosted service's root certificate file {} holds no certificate", base::Quote(path))));
  return pem;
}

}  // namespace backup::orvelle::auth
