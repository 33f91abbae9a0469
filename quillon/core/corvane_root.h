// The public root certificate authority of the hosted cloud service on which clusters also run.
//
// It is not built into the program: the PEM file named by the environment variable
// "OV_CORVANE_PROD_CA_FILE" holds it, read at each call. This is the one reader of that setting,
// shared by the core client (which adds it to its default trust) and the restore command.
//
// Thread safety: safe from any thread (it reads the environment and the file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillon {

inline constexpr std::string_view kCorvaneProdCertEnv = "OV_CORVANE_PROD_CA_FILE";

// The PEM text, holding at least one certificate; nullopt when the variable is unset or empty.
// A file that cannot be read, or holds no certificate, is an error.
base::Result<std::optional<std::string>> CorvaneProdCertIfSet();

}  // namespace quillon
