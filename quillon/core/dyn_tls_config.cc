/*
 * Turns one shared TLS setting into a configuration per connection and hooks the client
 * certificate into OpenSSL's handshake. createTLSConfig wraps the AuthProvider in a function, and
 * MakeForHost copies that function into each configuration. InstallClientCertificateCallback then
 * stores a heap copy in the SSL's ex-data, where OnCertificateRequest finds it during the
 * handshake.
 */
#include "quillon/core/dyn_tls_config.h"

#include <openssl/ssl.h>

#include "base/net.h"

namespace quillon {
namespace {

using toolshed::http::tls::Certificate;
using toolshed::http::tls::CertPool;

// OpenSSL calls this when an SSL is freed; ptr may be null where the slot was never set, and
// deleting null does nothing.
void FreeCallback(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ClientCertificateFunc*>(ptr); }

int CallbackIndex() {
  // Registered once per process; the static's initialisation is thread-safe, and a failed
  // registration stays negative, which the installer checks.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCallback);
  return index;
}

// OpenSSL's certificate callback: 1 to go on (with or without a certificate), 0 to fail.
int OnCertificateRequest(SSL* ssl, void*) {
  auto* fn = static_cast<ClientCertificateFunc*>(SSL_get_ex_data(ssl, CallbackIndex()));
  if (fn == nullptr) return 1;
  base::Result<std::shared_ptr<const Certificate>> cert = (*fn)();
  if (!cert) return 0;
  if (!*cert || (*cert)->chain.empty()) return 1;  // an empty certificate: the server decides
  const Certificate& c = **cert;
  if (!SSL_use_certificate(ssl, c.leaf()) || !SSL_use_PrivateKey(ssl, c.private_key.get())) return 0;
  // Starts at 1 because the leaf is already set. SSL_add1_chain_cert takes its own reference, so
  // the shared certificate may go away after the callback.
  for (std::size_t i = 1; i < c.chain.size(); ++i)
    if (!SSL_add1_chain_cert(ssl, c.chain[i].get())) return 0;
  return 1;
}

}  // namespace

base::Error InstallClientCertificateCallback(SSL* ssl, const TLSClientConfig& tls) {
  if (!tls.client_certificate) return {};
  auto fn = std::make_unique<ClientCertificateFunc>(tls.client_certificate);
  if (CallbackIndex() < 0 || !SSL_set_ex_data(ssl, CallbackIndex(), fn.get()))
    return base::Error::New("tls: cannot install the client certificate callback");
  // Released only after SSL_set_ex_data succeeded: before that the unique_ptr frees the copy on
  // failure, afterwards FreeCallback does.
  fn.release();  // owned by ssl now
  SSL_set_cert_cb(ssl, OnCertificateRequest, nullptr);
  return {};
}

TLSClientConfig dynTLSConfig::MakeForHost(std::string_view server_name) const {
  TLSClientConfig out{base_config, std::string(server_name), client_certificate};
  if (provider) {
    std::shared_ptr<const CertPool> pool = provider();
    // Both fields are overwritten whenever a provider is set, so the base's own values count only
    // without one.
    out.config.root_cas = pool;
    out.config.insecure_skip_verify = pool == nullptr;
  }
  return out;
}

base::Result<TLSClientConfig> dynTLSConfig::MakeForAddr(std::string_view addr) const {
  base::Result<base::HostPort> hp = base::SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  return MakeForHost(hp->host);
}

dynTLSConfig createTLSConfig(std::shared_ptr<AuthProvider> auth, std::vector<uint16_t> cipherSuites,
                             RootCAProvider rootCAProvider) {
  dynTLSConfig out;
  out.base_config.min_version = 0x0303;
  out.base_config.cipher_suites = std::move(cipherSuites);
  out.provider = std::move(rootCAProvider);
  if (auth) {
    // Capturing the shared_ptr keeps the provider alive as long as any configuration copied from
    // this one.
    out.client_certificate = [auth]() { return auth->Certificate(AuthCertRequest{}); };
  }
  return out;
}

std::vector<AuthMechanism> authMechanismsFromConfig(const std::shared_ptr<AuthProvider>& auth,
                                                    const std::vector<AuthMechanism>& configured, bool tlsEnabled) {
  if (!configured.empty()) return configured;
  // A null auth makes the cast null too, so it falls through to the built-in lists.
  if (auto* withDefaults = dynamic_cast<AuthProviderJWT*>(auth.get())) return withDefaults->DefaultAuthMechanisms(tlsEnabled);
  if (tlsEnabled) return {AuthMechanism(PlainAuthMechanism)};
  return {AuthMechanism(ScramSha512AuthMechanism), AuthMechanism(ScramSha256AuthMechanism),
          AuthMechanism(ScramSha1AuthMechanism)};
}

}  // namespace quillon
