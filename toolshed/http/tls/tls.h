// TLS client configurations built from the raw bytes of certificate and key files.
//
// NewConfig accepts a client certificate chain with a separate key (PEM; the key plain in PKCS#1,
// PKCS#8 or SEC 1 form, or as encrypted PKCS#8, PEM or raw DER) or one password-protected PKCS#12
// file holding both, checks that the key belongs to the leaf certificate, and loads extra
// authorities for verifying servers (on top of the system's roots) and clients. Every failure says
// which stage failed and, inside, why; the sentinels and ParseCertKeyError stay reachable with
// base::Is and base::As. Nothing is logged.
//
// Decoding is OpenSSL 3's. Older PKCS#12 files (RC2 or 3DES bags) need OpenSSL's legacy provider:
// PKCS#12 files are read in a library context of their own that has it (when the module is not
// installed, such files fail as unreadable); certificates and key are then decoded again in the
// default context, so nothing else in the process uses legacy algorithms.
//
// A Config is immutable once built: its OpenSSL objects are shared, reference-counted and only
// read, so copies may be used by any number of connections on any threads. The certificate and
// key are kept in PEM too (the key unencrypted, in PKCS#8), for TLS stacks that take text; being a
// secret, the key text must never be logged or written out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"

namespace toolshed::http::tls {

inline const base::Error ErrInvalidPublicPrivateKeyPair = base::Error::New("private key does not match public key");
inline const base::Error ErrInvalidPasswordInputDataOrKey =
    base::Error::New("invalid password, input data or an unsupported public/private key format/type");
inline const base::Error ErrPasswordProvidedButUnused = base::Error::New(
    "a cert/key password was provided but hasn't been used, either the cert/key is unencrypted, or is an "
    "unsupported format");

// Certificates or a key that could not be read: "failed to parse <what> (with[ no] password
// provided), perhaps the type/format is invalid, unsupported or [un]encrypted".
struct ParseCertKeyError {
  std::string what;  // "certificates" or "private key"
  bool password = false;

  std::string Error() const;
};

// The policy of a TLS server towards client certificates; the zero value requests none.
enum class ClientAuthType : int {
  NoClientCert = 0,
  RequestClientCert = 1,
  RequireAnyClientCert = 2,
  VerifyClientCertIfGiven = 3,
  RequireAndVerifyClientCert = 4,
};

// Extra verification of a server: its certificates as sent (DER, leaf first) and the chains that
// verified (DER, leaf first; empty when verification is off). A non-nil result fails the
// handshake with that error.
using VerifyPeerCertificateFunc = std::function<base::Error(const std::vector<std::string>& raw_certs,
                                                            const std::vector<std::vector<std::string>>& verified_chains)>;

struct ConfigOptions {
  // PEM certificate chain; or, with a password and no client_key, a PKCS#12 file.
  std::optional<std::string> client_cert{};
  std::optional<std::string> client_key{};
  // Of the PKCS#12 file or the encrypted key; "given" means non-empty.
  std::string password{};
  bool ignore_unused_password = false;
  ClientAuthType client_auth_type = ClientAuthType::NoClientCert;
  std::optional<std::string> client_cas{};  // PEM authorities of client certificates
  std::optional<std::string> root_cas{};    // PEM authorities trusted besides the system's
  bool no_ssl_verify = false;
  std::vector<uint16_t> cipher_suites{};    // IANA identifiers; TLS 1.2 and below
  uint16_t min_version = 0;               // 0x0301 .. 0x0304; 0: the library's default
  VerifyPeerCertificateFunc verify_peer_certificate{};

  // The consistency rules on their own, in this order: a password without certificate or key; a
  // key without certificate; a certificate with neither key nor password.
  base::Error Validate() const;
};

// One client certificate: the chain as sent (leaf first), its key and the parsed leaf.
struct Certificate {
  std::vector<std::string> chain_der;
  std::vector<std::shared_ptr<X509>> chain;  // parsed, same order as chain_der
  std::shared_ptr<EVP_PKEY> private_key;
  std::string chain_pem;  // "CERTIFICATE" blocks, leaf first
  std::string key_pem;    // "PRIVATE KEY" (PKCS#8, unencrypted)

  X509* leaf() const { return chain.front().get(); }
};

// A set of trusted authorities, optionally on top of the system's roots.
class CertPool {
 public:
  // An empty pool; with system_roots, one that also trusts the system's roots (OpenSSL's default
  // certificate paths, looked up as needed).
  static std::shared_ptr<CertPool> New(bool system_roots);

  // Adds every "CERTIFICATE" block of pem that parses; whether any was added.
  bool AppendCertsFromPEM(std::string_view pem);

  bool system_roots() const { return system_roots_; }
  std::size_t size() const { return certs_.size(); }
  // The added authorities (not the system's) as PEM.
  const std::string& pem() const { return pem_; }
  // The verification store: the added authorities plus, when asked, the system's roots; every
  // authority in it is a trust anchor, as in Go's pools (OpenSSL's partial-chain rule).
  X509_STORE* store() const { return store_.get(); }

 private:
  CertPool() = default;
  bool system_roots_ = false;
  std::vector<std::shared_ptr<X509>> certs_;
  std::string pem_;
  std::shared_ptr<X509_STORE> store_;
};

struct Config {
  std::vector<uint16_t> cipher_suites;
  ClientAuthType client_auth = ClientAuthType::NoClientCert;
  bool insecure_skip_verify = false;
  uint16_t min_version = 0;
  VerifyPeerCertificateFunc verify_peer_certificate;
  std::vector<Certificate> certificates;         // at most one
  std::shared_ptr<const CertPool> client_cas;    // null: none loaded
  std::shared_ptr<const CertPool> root_cas;      // null: the system's roots
};

base::Result<Config> NewConfig(const ConfigOptions& opts);

}  // namespace toolshed::http::tls
