// The core client's TLS setting, from which a fresh client configuration is derived for every
// connection: the server name is the host being dialled, and the trusted roots are asked of the
// provider each time, so that they may change while the client runs.
//
// A dynTLSConfig is shared read-only by every component that connects and is replaced as a whole,
// never changed in place; MakeForHost and MakeForAddr only read it and may run on many connecting
// threads at once. The provider must be callable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "toolshed/http/tls/tls.h"

namespace quillon {

// The TLS configuration of one client connection.
struct TLSClientConfig {
  toolshed::http::tls::Config config{};
  // Checked against the server's certificate (as an IP address when it is one) unless
  // config.insecure_skip_verify is set, and sent in the server-name extension unless it is an IP.
  std::string server_name{};
};

// The trusted roots, or null for none.
using RootCAProvider = std::function<std::shared_ptr<const toolshed::http::tls::CertPool>()>;

struct dynTLSConfig {
  toolshed::http::tls::Config base_config{};
  RootCAProvider provider{};  // may be empty

  // A copy of base_config named for server_name. A pool from the provider becomes the root pool
  // and turns verification of the server on. When the provider gives none, the base's own roots
  // and verification setting stay: a missing pool never silently turns verification off.
  TLSClientConfig MakeForHost(std::string_view server_name) const;
  // MakeForHost of the host of "host:port" (an IPv6 host in brackets); an address that does not
  // split fails with the splitter's error.
  base::Result<TLSClientConfig> MakeForAddr(std::string_view addr) const;
};

}  // namespace quillon
