#include "toolshed/http/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "toolshed/http/tls/pem.h"

namespace toolshed::http::tls {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;

std::shared_ptr<X509> Share(X509Ptr p) { return std::shared_ptr<X509>(p.release(), X509_free); }
std::shared_ptr<EVP_PKEY> Share(KeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free); }

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The reason of OpenSSL's latest failure (and an empty queue afterwards).
std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : std::string(fallback);
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// A whole DER certificate: trailing bytes are an error, as in Go's parser.
base::Result<X509Ptr> ParseCertificate(std::string_view der) {
  const unsigned char* p = Bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(base::Error::New("x509: " + OpenSSLReason("malformed certificate")));
  if (p != Bytes(der) + der.size()) return std::unexpected(base::Error::New("x509: trailing data"));
  return cert;
}

// One DER key in the given structure ("type-specific" with a key type, or "PrivateKeyInfo").
KeyPtr DecodeKey(std::string_view der, const char* structure, const char* keytype) {
  EVP_PKEY* pkey = nullptr;
  DecoderPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return nullptr;
  const unsigned char* p = Bytes(der);
  std::size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &len);
  KeyPtr key(pkey);
  ERR_clear_error();
  if (!ok || len != 0) return nullptr;
  return key;
}

// PKCS#1 RSA, then PKCS#8 of any type, then SEC 1 elliptic curve; null when none reads.
KeyPtr ParsePlainKey(std::string_view der) {
  if (KeyPtr k = DecodeKey(der, "type-specific", "RSA")) return k;
  if (KeyPtr k = DecodeKey(der, "PrivateKeyInfo", nullptr)) return k;
  return DecodeKey(der, "type-specific", "EC");
}

// The key of an encrypted PKCS#8 structure. The failure texts are those of Go's PKCS#8 decoder
// where they matter (IsKnownKeyError): a wrong password or unsupported cipher reads "pkcs8: incorrect
// password", a key of an unsupported type "unknown private key type".
base::Result<KeyPtr> DecryptPKCS8(std::string_view der, const std::string& password) {
  const unsigned char* p = Bytes(der);
  SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != Bytes(der) + der.size()) {
    ERR_clear_error();
    return std::unexpected(base::Error::New("asn1: structure error: not an encrypted PKCS#8 key"));
  }
  P8InfoPtr info(PKCS8_decrypt(sig.get(), password.data(), static_cast<int>(password.size())));
  if (!info) {
    ERR_clear_error();
    return std::unexpected(base::Error::New("pkcs8: incorrect password"));
  }
  KeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    ERR_clear_error();
    return std::unexpected(base::Error::New("unknown private key type"));
  }
  return key;
}

bool IsKnownKeyError(const base::Error& err) {
  const std::string& m = err.Message();
  return Contains(m, "pkcs8: incorrect password") || Contains(m, "unknown private key type") ||
         Contains(m, "with unknown algorithm");
}

// Older PKCS#12 files use RC2 or 3DES, which OpenSSL 3 keeps in its legacy provider. It is loaded,
// with the default one, into a library context of its own, which is the calling thread's default
// only while a PKCS#12 file is read: the rest of the process never sees legacy algorithms. The
// context lives as long as the process.
OSSL_LIB_CTX* PKCS12Context() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

class WithPKCS12Context {
 public:
  WithPKCS12Context() : previous_(PKCS12Context() ? OSSL_LIB_CTX_set0_default(PKCS12Context()) : nullptr) {}
  ~WithPKCS12Context() {
    if (previous_) OSSL_LIB_CTX_set0_default(previous_);
  }

 private:
  OSSL_LIB_CTX* previous_;
};

// A PKCS#12 file as PEM-like blocks: its certificates ("CERTIFICATE", the key's own first) and
// its key ("PRIVATE KEY", PKCS#8). A wrong password is ErrInvalidPasswordInputDataOrKey; a file
// that does not read otherwise gives no blocks and no error.
base::Result<std::vector<PemBlock>> PKCS12ToBlocks(std::string_view data, const std::string& password) {
  WithPKCS12Context legacy;
  const unsigned char* p = Bytes(data);
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) {
    ERR_clear_error();
    return std::vector<PemBlock>{};
  }
  if (PKCS12_mac_present(p12.get()) &&
      !PKCS12_verify_mac(p12.get(), password.data(), static_cast<int>(password.size()))) {
    // The reader's incorrect-password failure is a known key error.
    ERR_clear_error();
    return std::unexpected(ErrInvalidPasswordInputDataOrKey);
  }
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (!PKCS12_parse(p12.get(), password.c_str(), &pkey, &cert, &ca)) {
    ERR_clear_error();
    return std::vector<PemBlock>{};
  }
  KeyPtr key(pkey);
  X509Ptr leaf(cert);
  std::vector<X509Ptr> others;
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) others.emplace_back(sk_X509_value(ca, i));
  sk_X509_free(ca);

  std::vector<PemBlock> blocks;
  auto add_cert = [&blocks](X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return;
    blocks.push_back(PemBlock{"CERTIFICATE", {}, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n))});
    OPENSSL_free(der);
  };
  if (leaf) add_cert(leaf.get());
  for (const X509Ptr& x : others) add_cert(x.get());
  if (key) {
    P8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    unsigned char* der = nullptr;
    int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
    if (n > 0) {
      blocks.push_back(PemBlock{"PRIVATE KEY", {}, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n))});
      OPENSSL_free(der);
    }
  }
  ERR_clear_error();
  return blocks;
}

// The key of the options (see NewConfig): null with no error when no key could be read.
base::Result<KeyPtr> ParseKey(const ConfigOptions& opts, const base::Result<std::vector<PemBlock>>* pkcs12) {
  const std::string& data = opts.client_key ? *opts.client_key : *opts.client_cert;
  const bool password = !opts.password.empty();

  if (password) {
    if (opts.client_key) {
      std::optional<PemBlock> block = DecodePEM(data);
      base::Result<KeyPtr> key = DecryptPKCS8(block ? std::string_view(block->bytes) : std::string_view(data), opts.password);
      if (key) return key;
      if (!block || IsKnownKeyError(key.error()))
        return std::unexpected(base::Errorf("failed to parse encrypted private key: {}", ErrInvalidPasswordInputDataOrKey));
    } else {
      if (!*pkcs12)
        return std::unexpected(base::Errorf("failed to parse encrypted private key: {}",
                                            base::Errorf("failed to parse PKCS#12 PEM blocks: {}", pkcs12->error())));
      for (const PemBlock& b : **pkcs12)
        if (Contains(b.type, "PRIVATE KEY")) return ParsePlainKey(b.bytes);
    }
    if (!opts.ignore_unused_password) return std::unexpected(ErrPasswordProvidedButUnused);
  }

  std::optional<PemBlock> block = DecodePEM(data);
  if (block && !Contains(block->type, "ENCRYPTED") && Contains(block->type, "PRIVATE KEY"))
    return ParsePlainKey(block->bytes);
  return std::unexpected(base::Error::From(ParseCertKeyError{"private key", password}));
}

// Whether key is the private half of leaf's public key. Key types other than RSA, ECDSA and
// Ed25519 are not compared.
bool KeyMatches(X509* leaf, EVP_PKEY* key) {
  int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) return true;
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  bool eq = pub != nullptr && EVP_PKEY_get_base_id(pub) == type && EVP_PKEY_eq(pub, key) == 1;
  ERR_clear_error();
  return eq;
}

std::string CertificatePEM(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return {};
  std::string pem = EncodePEM("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return pem;
}

std::string KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    ERR_clear_error();
    return {};
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

base::Result<Certificate> PopulateClientCertificate(const ConfigOptions& opts) {
  const bool password = !opts.password.empty();
  const bool pkcs12 = password && !opts.client_key;

  base::Result<std::vector<PemBlock>> blocks;
  if (pkcs12) {
    blocks = PKCS12ToBlocks(*opts.client_cert, opts.password);
    if (!blocks)
      return std::unexpected(base::Errorf("failed to parse certificates: {}",
                                          base::Errorf("failed to parse PEM blocks: {}", blocks.error())));
  } else {
    blocks = DecodeAllPEM(*opts.client_cert);
  }

  Certificate cert;
  for (const PemBlock& b : *blocks)
    if (Contains(b.type, "CERTIFICATE")) cert.chain_der.push_back(b.bytes);
  if (cert.chain_der.empty())
    return std::unexpected(
        base::Errorf("failed to parse certificates: {}", base::Error::From(ParseCertKeyError{"certificates", password})));

  base::Result<X509Ptr> leaf = ParseCertificate(cert.chain_der.front());
  if (!leaf) return std::unexpected(base::Errorf("failed to parse leaf certificate: {}", leaf.error()));
  cert.chain.push_back(Share(std::move(*leaf)));
  // The rest of the chain is sent as it is, but OpenSSL needs it parsed.
  for (std::size_t i = 1; i < cert.chain_der.size(); ++i) {
    base::Result<X509Ptr> x = ParseCertificate(cert.chain_der[i]);
    if (!x) return std::unexpected(base::Errorf("failed to parse certificates: {}", x.error()));
    cert.chain.push_back(Share(std::move(*x)));
  }

  base::Result<KeyPtr> key = ParseKey(opts, pkcs12 ? &blocks : nullptr);
  if (!key) return std::unexpected(base::Errorf("failed to parse key: {}", key.error()));
  if (!*key) return std::unexpected(ErrInvalidPasswordInputDataOrKey);
  if (!KeyMatches(cert.leaf(), key->get())) return std::unexpected(ErrInvalidPublicPrivateKeyPair);

  for (const std::shared_ptr<X509>& x : cert.chain) cert.chain_pem += CertificatePEM(x.get());
  cert.key_pem = KeyPEM(key->get());
  cert.private_key = Share(std::move(*key));
  return cert;
}

}  // namespace

std::string ParseCertKeyError::Error() const {
  return "failed to parse " + what + " (with " + (password ? "password provided" : "no password provided") +
         "), perhaps the type/format is invalid, unsupported or " + (password ? "un" : "") + "encrypted";
}

base::Error ConfigOptions::Validate() const {
  if (!password.empty() && !client_cert && !client_key)
    return base::Error::New("password provided without a client cert/key");
  if (client_key && !client_cert) return base::Error::New("client key provided without a certificate");
  if (client_cert && !client_key && password.empty())
    return base::Error::New("client cert/key file provided without a password; expect an encrypted PKCS#12 file");
  return {};
}

std::shared_ptr<CertPool> CertPool::New(bool system_roots) {
  std::shared_ptr<CertPool> pool(new CertPool());
  pool->store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  // Every authority of the pool is an anchor, self-signed or not.
  X509_STORE_set_flags(pool->store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Without the system's roots the pool simply starts empty.
  pool->system_roots_ = system_roots && X509_STORE_set_default_paths(pool->store_.get()) == 1;
  ERR_clear_error();
  return pool;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool added = false;
  std::string_view rest = pem;
  while (std::optional<PemBlock> b = DecodePEM(rest, &rest)) {
    if (b->type != "CERTIFICATE" || !b->headers.empty()) continue;
    base::Result<X509Ptr> x = ParseCertificate(b->bytes);
    if (!x) continue;
    X509_STORE_add_cert(store_.get(), x->get());
    ERR_clear_error();
    pem_ += EncodePEM("CERTIFICATE", b->bytes);
    certs_.push_back(Share(std::move(*x)));
    added = true;
  }
  return added;
}

base::Result<Config> NewConfig(const ConfigOptions& opts) {
  if (base::Error err = opts.Validate()) return std::unexpected(err);

  Config config;
  config.cipher_suites = opts.cipher_suites;
  config.client_auth = opts.client_auth_type;
  config.insecure_skip_verify = opts.no_ssl_verify;
  config.min_version = opts.min_version;
  config.verify_peer_certificate = opts.verify_peer_certificate;

  if (opts.client_cert) {
    base::Result<Certificate> cert = PopulateClientCertificate(opts);
    if (!cert) return std::unexpected(base::Errorf("failed to populate client certificate: {}", cert.error()));
    config.certificates.push_back(std::move(*cert));
  }

  if (opts.client_auth_type != ClientAuthType::NoClientCert && opts.client_cas) {
    std::shared_ptr<CertPool> pool = CertPool::New(false);
    if (!pool->AppendCertsFromPEM(*opts.client_cas))
      return std::unexpected(base::Errorf("failed to populate client certificate: {}",
                                          base::Error::From(ParseCertKeyError{"certificates", false})));
    config.client_cas = std::move(pool);
  }

  if (opts.root_cas && !opts.no_ssl_verify) {
    std::shared_ptr<CertPool> pool = CertPool::New(true);
    if (!pool->AppendCertsFromPEM(*opts.root_cas))
      return std::unexpected(base::Errorf("failed to populate root certificate authorities: {}",
                                          base::Error::From(ParseCertKeyError{"certificates", false})));
    config.root_cas = std::move(pool);
  }
  return config;
}

}  // namespace toolshed::http::tls
