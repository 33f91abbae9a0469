// The credentials database that the cluster manager pushes to this process, in the two JSON shapes
// it arrives in (`Cache` for UpdateDB, `CacheExt` for UpdateDBExt), the replies of the RPC
// service, and the immutable in-memory form (`CredsDB`) that readers share.
//
// The records decode with base::Unmarshal (Go's rules: keys matched exactly, else ignoring ASCII
// case; absent keys leave zero values). Lists whose absence the change mask must tell from
// emptiness are std::optional vectors: nullopt is a list that was absent or null.
//
// Secrets: node passwords, the special passwords and the private-key passphrases are held in the
// clear because peers need them, but the records that carry them print ("%v", base::V) with those
// fields as "*****", and nothing in this library logs a database.
//
// Thread safety: plain values. A CredsDB is never changed once published (Svc shares it between
// tasks), except last_heard, which only Svc touches under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/time.h"

namespace warden::wardencore {

// Change-mask bits handed to a configuration-change callback.
inline constexpr uint64_t CFG_CHANGE_CERTS_TLSCONFIG = 1;
inline constexpr uint64_t CFG_CHANGE_CLUSTER_ENCRYPTION = 2;
inline constexpr uint64_t CFG_CHANGE_CLIENT_CERTS_TLSCONFIG = 4;
inline constexpr uint64_t CFG_CHANGE_GUARDRAIL_STATUSES = 8;
inline constexpr uint64_t MAX_CFG_CHANGE_FLAGS = 16;
// Every change at once: what a first database and a new callback get.
inline constexpr uint64_t ALL_CFG_CHANGES = MAX_CFG_CHANGE_FLAGS - 1;

// Client-certificate modes, numbered as the TLS layer numbers them.
inline constexpr int NoClientCert = 0;
inline constexpr int VerifyClientCertIfGiven = 3;
inline constexpr int RequireAndVerifyClientCert = 4;

// TLS protocol numbers.
inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

using Bytes = std::vector<uint8_t>;

struct Node {
  std::string host;  // host name or IP address
  std::string user;
  std::string password;
  std::vector<int> ports;
  bool local = false;  // the node this process runs on

  static constexpr std::string_view kGoName = "wardencore.Node";
  static constexpr auto kFields =
      std::make_tuple(base::F("Host", &Node::host), base::F("User", &Node::user), base::F("Password", &Node::password),
                      base::F("Ports", &Node::ports), base::F("Local", &Node::local));
  std::string String() const;
};

struct ClusterEncryptionConfig {
  bool encrypt_data = false;
  bool disable_non_ssl_ports = false;

  static constexpr std::string_view kGoName = "wardencore.ClusterEncryptionConfig";
  static constexpr auto kFields =
      std::make_tuple(base::F("EncryptData", &ClusterEncryptionConfig::encrypt_data),
                      base::F("DisableNonSSLPorts", &ClusterEncryptionConfig::disable_non_ssl_ports));
  friend bool operator==(const ClusterEncryptionConfig&, const ClusterEncryptionConfig&) = default;
};

// TLS settings as the cluster manager sends them (Go's tlsConfigImport).
struct TLSConfigImport {
  std::string min_tls_version;
  std::optional<std::vector<uint16_t>> ciphers;
  std::vector<std::string> cipher_names;
  std::vector<std::string> cipher_openssl_names;
  bool cipher_order = false;
  bool present = false;
  std::optional<Bytes> private_key_passphrase;  // base64 text in JSON
  std::optional<Bytes> client_private_key_passphrase;

  static constexpr std::string_view kGoName = "wardencore.tlsConfigImport";
  static constexpr auto kFields = std::make_tuple(
      base::F("MinTLSVersion", &TLSConfigImport::min_tls_version), base::F("Ciphers", &TLSConfigImport::ciphers),
      base::F("CipherNames", &TLSConfigImport::cipher_names),
      base::F("CipherOpenSSLNames", &TLSConfigImport::cipher_openssl_names),
      base::F("CipherOrder", &TLSConfigImport::cipher_order), base::F("Present", &TLSConfigImport::present),
      base::F("PrivateKeyPassphrase", &TLSConfigImport::private_key_passphrase),
      base::F("ClientPrivateKeyPassphrase", &TLSConfigImport::client_private_key_passphrase));
  std::string String() const;
};

// Sizes of the five lookup caches; 0 or less means the cache's default.
struct CacheConfig {
  int uuid_cache_size = 0;
  int user_bkts_cache_size = 0;
  int up_cache_size = 0;
  int auth_cache_size = 0;
  int client_cert_cache_size = 0;

  static constexpr std::string_view kGoName = "wardencore.CacheConfig";
  static constexpr auto kFields = std::make_tuple(
      base::F("UuidCacheSize", &CacheConfig::uuid_cache_size, "uuidCacheSize"),
      base::F("UserBktsCacheSize", &CacheConfig::user_bkts_cache_size, "userBktsCacheSize"),
      base::F("UpCacheSize", &CacheConfig::up_cache_size, "upCacheSize"),
      base::F("AuthCacheSize", &CacheConfig::auth_cache_size, "authCacheSize"),
      base::F("ClientCertCacheSize", &CacheConfig::client_cert_cache_size, "clientCertCacheSize"));
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct GuardrailStatus {
  std::string resource;
  std::string severity;

  static constexpr std::string_view kGoName = "wardencore.GuardrailStatus";
  static constexpr auto kFields = std::make_tuple(base::F("Resource", &GuardrailStatus::resource, "resource"),
                                                  base::F("Severity", &GuardrailStatus::severity, "severity"));
  friend bool operator==(const GuardrailStatus&, const GuardrailStatus&) = default;
};

// The argument of UpdateDB.
struct Cache {
  std::vector<Node> nodes;
  std::string auth_check_url;
  std::string permission_check_url;
  std::string uuid_check_url;
  std::string user_buckets_url;
  std::string special_user;
  std::vector<std::string> special_passwords;
  std::string permissions_version;
  std::string user_version;
  std::string auth_version;
  int64_t cert_version = 0;
  int64_t client_cert_version = 0;
  std::string extract_user_from_cert_url;
  std::string client_cert_auth_state;  // "enable", "hybrid", "mandatory" or anything else
  std::string client_cert_auth_version;
  ClusterEncryptionConfig cluster_encryption_config;
  TLSConfigImport tls_config;
  CacheConfig cache_config;
  std::optional<std::vector<GuardrailStatus>> guardrail_statuses;

  static constexpr std::string_view kGoName = "wardencore.Cache";
  static constexpr auto kFields = std::make_tuple(
      base::F("Nodes", &Cache::nodes, "Nodes"), base::F("AuthCheckURL", &Cache::auth_check_url, "authCheckUrl"),
      base::F("PermissionCheckURL", &Cache::permission_check_url, "permissionCheckUrl"),
      base::F("UuidCheckURL", &Cache::uuid_check_url, "UuidCheckURL"),
      base::F("UserBucketsURL", &Cache::user_buckets_url, "UserBucketsURL"),
      base::F("SpecialUser", &Cache::special_user, "specialUser"),
      base::F("SpecialPasswords", &Cache::special_passwords, "specialPasswords"),
      base::F("PermissionsVersion", &Cache::permissions_version, "PermissionsVersion"),
      base::F("UserVersion", &Cache::user_version, "UserVersion"),
      base::F("AuthVersion", &Cache::auth_version, "AuthVersion"),
      base::F("CertVersion", &Cache::cert_version, "CertVersion"),
      base::F("ClientCertVersion", &Cache::client_cert_version, "ClientCertVersion"),
      base::F("ExtractUserFromCertURL", &Cache::extract_user_from_cert_url, "extractUserFromCertURL"),
      base::F("ClientCertAuthState", &Cache::client_cert_auth_state, "clientCertAuthState"),
      base::F("ClientCertAuthVersion", &Cache::client_cert_auth_version, "clientCertAuthVersion"),
      base::F("ClusterEncryptionConfig", &Cache::cluster_encryption_config, "clusterEncryptionConfig"),
      base::F("TLSConfig", &Cache::tls_config, "tlsConfig"),
      base::F("CacheConfig", &Cache::cache_config, "cacheConfig"),
      base::F("GuardrailStatuses", &Cache::guardrail_statuses, "guardrailStatuses"));
  std::string String() const;
};

// The argument of UpdateDBExt: endpoints relative to the cluster manager set by SetConnectInfo.
struct CacheExt {
  std::string auth_check_endpoint{};
  std::string auth_version{};
  std::string permission_check_endpoint{};
  std::string permissions_version{};
  std::string extract_user_from_cert_endpoint{};
  std::string client_cert_auth_version{};
  std::string client_cert_auth_state{};
  std::string node_uuid{};
  std::string cluster_uuid{};

  static constexpr std::string_view kGoName = "wardencore.CacheExt";
  static constexpr auto kFields = std::make_tuple(
      base::F("AuthCheckEndpoint", &CacheExt::auth_check_endpoint), base::F("AuthVersion", &CacheExt::auth_version),
      base::F("PermissionCheckEndpoint", &CacheExt::permission_check_endpoint),
      base::F("PermissionsVersion", &CacheExt::permissions_version),
      base::F("ExtractUserFromCertEndpoint", &CacheExt::extract_user_from_cert_endpoint),
      base::F("ClientCertAuthVersion", &CacheExt::client_cert_auth_version),
      base::F("ClientCertAuthState", &CacheExt::client_cert_auth_state), base::F("NodeUUID", &CacheExt::node_uuid),
      base::F("ClusterUUID", &CacheExt::cluster_uuid));
};

// The TLS settings handed to callers.
struct TLSConfig {
  uint16_t min_version = 0;
  std::optional<std::vector<uint16_t>> cipher_suites;
  std::vector<std::string> cipher_suite_names;
  std::vector<std::string> cipher_suite_openssl_names;
  bool prefer_server_cipher_suites = false;
  int client_auth_type = NoClientCert;
  bool should_clients_use_client_cert = false;
  bool present = false;  // the cluster manager sent TLS settings
  std::optional<Bytes> private_key_passphrase;
  std::optional<Bytes> client_private_key_passphrase;
};

// The client-certificate mode of a "clientCertAuthState": "enable" and "hybrid" verify a
// certificate when one is given, "mandatory" requires one, anything else asks for none.
int ClientAuthTypeOf(std::string_view state);
TLSConfig ImportTLSConfig(const TLSConfigImport& in, std::string_view client_cert_auth_state);

// One cache's statistics, and the reply of GetStats.
struct CacheStats {
  std::string name;
  int max_size = 0;
  int size = 0;
  uint64_t hit = 0;
  uint64_t miss = 0;

  static constexpr std::string_view kGoName = "wardencore.CacheStats";
  static constexpr auto kFields =
      std::make_tuple(base::F("Name", &CacheStats::name, "name"), base::F("MaxSize", &CacheStats::max_size, "maxSize"),
                      base::F("Size", &CacheStats::size, "size"), base::F("Hit", &CacheStats::hit, "hit"),
                      base::F("Miss", &CacheStats::miss, "miss"));
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

struct CachesStats {
  std::vector<CacheStats> cache_stats;

  static constexpr std::string_view kGoName = "wardencore.CachesStats";
  static constexpr auto kFields = std::make_tuple(base::F("CacheStats", &CachesStats::cache_stats, "cacheStats"));
};

// The empty argument and reply of Heartbeat: written as null; null or an object reads as it.
struct Void {
  static constexpr std::string_view kGoName = "wardencore.Void";
  void MarshalJSON(base::JsonWriter& w) const { w.Null(); }
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

// The database as readers see it.
struct CredsDB {
  std::string cluster_uuid;
  std::string node_uuid;
  std::vector<Node> nodes;
  std::string auth_check_url;
  std::string permission_check_url;
  std::string uuid_check_url;
  std::string user_buckets_url;
  std::string special_user;
  std::vector<std::string> special_passwords;
  std::string permissions_version;
  std::string user_version;
  std::string auth_version;
  int64_t cert_version = 0;
  int64_t client_cert_version = 0;
  std::string extract_user_from_cert_url;
  std::string client_cert_auth_version;
  ClusterEncryptionConfig cluster_encryption_config;
  TLSConfig tls_config;
  mutable base::Time last_heard;  // zero when never heard; written and read under Svc's lock only
  CacheConfig cache_config;
  std::optional<std::vector<GuardrailStatus>> guardrail_statuses;
};

// The database of an UpdateDB push (cluster and node uuids and last_heard stay empty).
CredsDB CacheToCredsDB(const Cache& c);

// The change-mask bits that moving from `current` (nullptr: none) to `next` gives.
uint64_t NeedConfigRefresh(const CredsDB* current, const CredsDB& next);

}  // namespace warden::wardencore
