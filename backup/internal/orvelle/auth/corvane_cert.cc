/*
 * Turns an unset certificate into an error that names the variable to set, while a failure to read
 * the file passes through unchanged.
 */
#include "backup/internal/orvelle/auth/corvane_cert.h"

#include <fmt/format.h>

#include "quillon/core/corvane_root.h"

namespace backup::orvelle::auth {

base::Result<std::string> CorvaneProdCert() {
  base::Result<std::optional<std::string>> pem = quillon::CorvaneProdCertIfSet();
  if (!pem) return std::unexpected(pem.error());
  if (!*pem)
    return std::unexpected(base::Error::New(fmt::format(
        "the hosted service's root certificate is not configured: set {} to its PEM file", kCorvaneProdCertEnv)));
  // Unwraps the result, then the optional.
  return std::move(**pem);
}

}  // namespace backup::orvelle::auth
