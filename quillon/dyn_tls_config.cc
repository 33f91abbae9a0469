/*
 * Copies the base settings and overlays the provider's current roots, so the base itself stays
 * untouched.
 */
#include "quillon/dyn_tls_config.h"

#include "quillon/hostport.h"

namespace quillon {

TLSClientConfig dynTLSConfig::MakeForHost(std::string_view server_name) const {
  TLSClientConfig out{base_config, std::string(server_name)};
  if (provider) {
    if (std::shared_ptr<const toolshed::http::tls::CertPool> pool = provider()) {
      out.config.root_cas = std::move(pool);
      out.config.insecure_skip_verify = false;
    }
  }
  return out;
}

base::Result<TLSClientConfig> dynTLSConfig::MakeForAddr(std::string_view addr) const {
  base::Result<HostPort> hp = splitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  // The host is a view into addr; MakeForHost copies it into the result, which may outlive addr.
  return MakeForHost(hp->host);
}

}  // namespace quillon
