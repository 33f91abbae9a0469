// The public root certificate authority of the hosted cloud service on which clusters also run,
// which the restore command adds to its TLS trust.
//
// The certificate is not built into the program: it is read from the PEM file that the
// environment variable "OV_CORVANE_PROD_CA_FILE" names, at each call. Unset (or empty), it is an
// error where it is needed, never a silent absence. The file is read by quillon's shared reader.
//
// Thread safety: safe from any thread (it reads the environment and the file).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quillon/core/corvane_root.h"

namespace backup::orvelle::auth {

using quillon::kCorvaneProdCertEnv;

// The PEM text, holding at least one certificate.
base::Result<std::string> CorvaneProdCert();

}  // namespace backup::orvelle::auth
