// The telemetry websocket client's TLS half: its SSL contexts and its session over TLS.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "quillon/telemetry/telemetry_ws_session.h"

namespace quillon::telemetryws {

namespace {

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

base::Error tlsError(std::string_view what) { return base::Errorf("tls: {}", what); }

}  // namespace

base::Result<std::shared_ptr<ssl::context>> newSslContext(const TLSClientConfig& tc) {
  const toolshed::http::tls::Config& c = tc.config;
  // Not offered by the telemetry dialer; refusing beats dialling with less than was asked.
  if (!c.cipher_suites.empty()) return std::unexpected(tlsError("cipher suite lists are not supported here"));
  if (c.verify_peer_certificate) return std::unexpected(tlsError("peer certificate callbacks are not supported here"));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION);
  const int minVersion = c.min_version ? c.min_version : TLS1_2_VERSION;
  if (!SSL_CTX_set_min_proto_version(h, minVersion)) {
    return std::unexpected(tlsError(fmt::format("unsupported minimum version {:#06x}", minVersion)));
  }
  if (!c.certificates.empty()) {
    const toolshed::http::tls::Certificate& cert = c.certificates.front();
    if (!SSL_CTX_use_certificate(h, cert.leaf())) return std::unexpected(tlsError("cannot use client certificate"));
    for (size_t i = 1; i < cert.chain.size(); ++i) {
      if (!SSL_CTX_add1_chain_cert(h, cert.chain[i].get())) {
        return std::unexpected(tlsError("cannot use client certificate chain"));
      }
    }
    if (!SSL_CTX_use_PrivateKey(h, cert.private_key.get())) return std::unexpected(tlsError("cannot use client key"));
  }
  if (c.root_cas) {
    SSL_CTX_set1_cert_store(h, c.root_cas->store());
  } else if (!SSL_CTX_set_default_verify_paths(h)) {
    return std::unexpected(tlsError("cannot load the system's roots"));
  }
  SSL_CTX_set_verify(h, c.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return ctx;
}

void setPeerName(SSL* s, const std::string& name) {
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str());
  } else {
    SSL_set_tlsext_host_name(s, name.c_str());
    SSL_set1_host(s, name.c_str());
  }
}

std::unique_ptr<wsSession> newTlsSession(taskShared& shared, ssl::context& context, std::string serverName) {
  auto s = std::make_unique<wsSessionImpl<ssl::stream<beast::tcp_stream>>>(shared, shared.ioc, context);
  s->serverName = std::move(serverName);
  return s;
}

}  // namespace quillon::telemetryws
