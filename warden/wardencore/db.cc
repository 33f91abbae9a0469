/*
 * Turns a pushed Cache into the CredsDB that readers use and works out which change bits a move
 * between two databases raises. CacheToCredsDB copies the plain fields and sends the TLS part
 * through ImportTLSConfig, which converts the version text and the client-certificate state into
 * numbers. NeedConfigRefresh compares those converted values, so two version texts with the same
 * meaning count as no change. The String methods print records with their secret fields masked.
 */
#include "warden/wardencore/db.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "base/gofmt.h"

namespace warden::wardencore {
namespace {

// Go's "%v" of a record, with the named fields shown as "*****".
template <class R>
std::string MaskedText(const R& r, std::initializer_list<std::string_view> secrets) {
  std::string out = "{";
  bool first = true;
  base::ForEachField(r, [&](const auto& f, const auto& v) {
    if (!first) out += ' ';
    first = false;
    // Secrets are matched against the Go field name in kFields, so "SpecialPasswords" masks the
    // field while its JSON key "specialPasswords" would not.
    out += std::find(secrets.begin(), secrets.end(), f.name) != secrets.end() ? std::string("*****") : base::V(v);
  });
  return out + "}";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

uint16_t MinVersionOf(std::string_view text) {
  const std::string v = Lower(text);
  if (v == "tlsv1") return VersionTLS10;
  if (v == "tlsv1.1") return VersionTLS11;
  if (v == "tlsv1.3") return VersionTLS13;
  return VersionTLS12;  // "tlsv1.2", and the default for anything else
}

}  // namespace

std::string Node::String() const { return MaskedText(*this, {"Password"}); }
std::string TLSConfigImport::String() const {
  return MaskedText(*this, {"PrivateKeyPassphrase", "ClientPrivateKeyPassphrase"});
}
// Node passwords and passphrases are not listed here because the nested records mask them in their
// own String.
std::string Cache::String() const { return MaskedText(*this, {"SpecialPasswords"}); }

// Matching is case-sensitive, unlike MinVersionOf: "Enable" gives NoClientCert.
int ClientAuthTypeOf(std::string_view state) {
  if (state == "enable" || state == "hybrid") return VerifyClientCertIfGiven;
  if (state == "mandatory") return RequireAndVerifyClientCert;
  return NoClientCert;
}

TLSConfig ImportTLSConfig(const TLSConfigImport& in, std::string_view client_cert_auth_state) {
  // "enable" and "hybrid" both give client_auth_type 3 and differ only in
  // should_clients_use_client_cert, which is false for the first and true for the second.
  return TLSConfig{
      .min_version = MinVersionOf(in.min_tls_version),
      .cipher_suites = in.ciphers,
      .cipher_suite_names = in.cipher_names,
      .cipher_suite_openssl_names = in.cipher_openssl_names,
      .prefer_server_cipher_suites = in.cipher_order,
      .client_auth_type = ClientAuthTypeOf(client_cert_auth_state),
      .should_clients_use_client_cert = client_cert_auth_state == "hybrid" || client_cert_auth_state == "mandatory",
      .present = in.present,
      .private_key_passphrase = in.private_key_passphrase,
      .client_private_key_passphrase = in.client_private_key_passphrase,
  };
}

base::Result<void> Void::UnmarshalJSON(std::string_view raw) {
  // Only the first byte is examined, so raw must start at the value itself, without leading space,
  // and the members of an object are ignored. The input 3 falls through to "number".
  if (raw.empty() || raw[0] == 'n' || raw[0] == '{') return base::Ok();
  const char c = raw[0];
  const std::string_view kind = c == '"' ? "string" : c == '[' ? "array" : c == 't' || c == 'f' ? "bool" : "number";
  return std::unexpected(base::Errorf("json: cannot unmarshal {} into Go value of type {}", kind, kGoName));
}

CredsDB CacheToCredsDB(const Cache& c) {
  CredsDB db;
  db.nodes = c.nodes;
  db.auth_check_url = c.auth_check_url;
  db.permission_check_url = c.permission_check_url;
  db.uuid_check_url = c.uuid_check_url;
  db.user_buckets_url = c.user_buckets_url;
  db.special_user = c.special_user;
  db.special_passwords = c.special_passwords;
  db.permissions_version = c.permissions_version;
  db.user_version = c.user_version;
  db.auth_version = c.auth_version;
  db.cert_version = c.cert_version;
  db.client_cert_version = c.client_cert_version;
  db.extract_user_from_cert_url = c.extract_user_from_cert_url;
  db.client_cert_auth_version = c.client_cert_auth_version;
  db.cluster_encryption_config = c.cluster_encryption_config;
  // The client-certificate state has no field in CredsDB; it survives only as the two values
  // derived from it here.
  db.tls_config = ImportTLSConfig(c.tls_config, c.client_cert_auth_state);
  db.cache_config = c.cache_config;
  db.guardrail_statuses = c.guardrail_statuses;
  return db;
}

uint64_t NeedConfigRefresh(const CredsDB* current, const CredsDB& next) {
  if (!current) return ALL_CFG_CHANGES;
  const TLSConfig& a = current->tls_config;
  const TLSConfig& b = next.tls_config;
  uint64_t mask = 0;
  // std::optional's == tells an absent list from an empty one, as the comparison must.
  if (current->cert_version != next.cert_version || a.min_version != b.min_version ||
      a.cipher_suites != b.cipher_suites || a.prefer_server_cipher_suites != b.prefer_server_cipher_suites ||
      a.client_auth_type != b.client_auth_type || a.private_key_passphrase != b.private_key_passphrase)
    mask |= CFG_CHANGE_CERTS_TLSCONFIG;
  // Going from "hybrid" to "enable" raises only this bit, while "mandatory" to "enable" also
  // changes client_auth_type and gives 1 | 4 = 5.
  if (current->client_cert_version != next.client_cert_version ||
      a.should_clients_use_client_cert != b.should_clients_use_client_cert ||
      a.client_private_key_passphrase != b.client_private_key_passphrase)
    mask |= CFG_CHANGE_CLIENT_CERTS_TLSCONFIG;
  if (current->cluster_encryption_config != next.cluster_encryption_config) mask |= CFG_CHANGE_CLUSTER_ENCRYPTION;
  if (current->guardrail_statuses != next.guardrail_statuses) mask |= CFG_CHANGE_GUARDRAIL_STATUSES;
  return mask;
}

}  // namespace warden::wardencore
