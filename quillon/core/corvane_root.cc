/*
 * Reads the PEM file named by the environment and hands its text back once a trial parse has found
 * a certificate in it.
 */
#include "quillon/core/corvane_root.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/http/tls/tls.h"

namespace quillon {

base::Result<std::optional<std::string>> CorvaneProdCertIfSet() {
  const char* path = std::getenv(std::string(kCorvaneProdCertEnv).c_str());
  if (path == nullptr || *path == '\0') return std::optional<std::string>();
  base::Result<std::string> pem = toolshed::fs::util::ReadIfProvided(path);
  if (!pem)
    return std::unexpected(base::Errorf("could not read the hosted service's root certificate: {}", pem.error()));
  // The pool serves only as this trial parse and is dropped at once; callers get the PEM text and
  // build pools of their own.
  if (!toolshed::http::tls::CertPool::New(false)->AppendCertsFromPEM(*pem))
    return std::unexpected(base::Error::New(
        fmt::format("the hosted service's root certificate file {} holds no certificate", base::Quote(path))));
  return std::optional<std::string>(std::move(*pem));
}

}  // namespace quillon
