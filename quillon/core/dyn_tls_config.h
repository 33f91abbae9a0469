// The core client's TLS setting, from which a fresh client configuration is derived for every
// connection: the server name is the host being dialled, and the trusted roots are asked of the
// provider each time, so that they may change while the client runs. Also which SASL mechanisms
// an agent offers (its TLS setting at creation is agent_config.h's setupTLSConfig).
//
// A dynTLSConfig is shared read-only by every component that connects and is replaced as a whole,
// never changed in place; MakeForHost and MakeForAddr only read it and may run on many connecting
// threads at once. The provider and the AuthProvider must be callable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "quillon/core/auth_provider.h"
#include "toolshed/http/tls/tls.h"

namespace quillon {

// Asked during a handshake when the server requests a client certificate: the certificate to
// send, null to send an empty one, or an error that fails the handshake.
using ClientCertificateFunc =
    std::function<base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>>()>;

// The TLS configuration of one client connection.
struct TLSClientConfig {
  toolshed::http::tls::Config config{};
  // Checked against the server's certificate (as an IP address when it is one) unless
  // config.insecure_skip_verify is set, and sent in the server-name extension unless it is an IP.
  std::string server_name{};
  // Used instead of config.certificates when set.
  ClientCertificateFunc client_certificate{};
};

// Installs tls.client_certificate on ssl (nothing when it is empty); the function is copied and
// lives as long as ssl. Fails only when OpenSSL cannot hold it.
base::Error InstallClientCertificateCallback(SSL* ssl, const TLSClientConfig& tls);

// The trusted roots, or null for none.
using RootCAProvider = std::function<std::shared_ptr<const toolshed::http::tls::CertPool>()>;

struct dynTLSConfig {
  toolshed::http::tls::Config base_config{};
  RootCAProvider provider{};  // may be empty: the base's roots (null there: the system's)
  ClientCertificateFunc client_certificate{};

  // A copy of base_config named for server_name. A pool from the provider becomes the root pool
  // with verification on. A provider that returns null is the caller's explicit choice to skip
  // verification of the server (the client SDK's skip-verify setting rests on it); a pool that
  // holds no certificate is not that: it verifies against nothing and refuses every server.
  TLSClientConfig MakeForHost(std::string_view server_name) const;
  // MakeForHost of the host of "host:port" (an IPv6 host in brackets); an address that does not
  // split fails with the splitter's error.
  base::Result<TLSClientConfig> MakeForAddr(std::string_view addr) const;
  dynTLSConfig Clone() const { return *this; }
};

// TLS 1.2 at least, the given cipher suites (none: the library's defaults), the roots of
// rootCAProvider and a client certificate asked of auth at each handshake (none when auth is null).
dynTLSConfig createTLSConfig(std::shared_ptr<AuthProvider> auth, std::vector<uint16_t> cipherSuites,
                             RootCAProvider rootCAProvider);

// The configured list when not empty; else the provider's DefaultAuthMechanisms when it offers
// them; else PLAIN with TLS and SCRAM-SHA512, SCRAM-SHA256, SCRAM-SHA1 without.
std::vector<AuthMechanism> authMechanismsFromConfig(const std::shared_ptr<AuthProvider>& auth,
                                                    const std::vector<AuthMechanism>& configured, bool tlsEnabled);

}  // namespace quillon
