/*
 * Checks the path from pushed JSON to the change mask: decoding into Cache, conversion to CredsDB,
 * and the bits NeedConfigRefresh gives for single differences. Further tests cover the printed
 * form of records that hold secrets and the JSON of the RPC replies. Several tests start from
 * testutil::kSampleDB, so their expected values, and the edits that must count as changes, depend
 * on what that sample contains.
 */
#include "warden/wardencore/db.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "warden/wardencore/testutil.h"

namespace warden::wardencore {
namespace {

TEST(Cache, DecodesASampleDatabase) {
  Cache c;
  ASSERT_TRUE(base::Unmarshal(testutil::kSampleDB, c)) << "sample must decode";

  // An assertion rather than an expectation, because the lines below index both nodes and would
  // read past the end of a shorter list.
  ASSERT_EQ(c.nodes.size(), 2u);
  EXPECT_EQ(c.nodes[0].host, "10.1.1.1");  // keys matched without regard to case
  EXPECT_EQ(c.nodes[0].user, "@node1");
  EXPECT_EQ(c.nodes[0].password, "s3cret-1");
  EXPECT_EQ(c.nodes[0].ports, (std::vector<int>{8091, 11210}));
  EXPECT_TRUE(c.nodes[0].local);
  EXPECT_EQ(c.nodes[1].host, "node2.cluster.internal");
  EXPECT_FALSE(c.nodes[1].local);
  EXPECT_EQ(c.auth_check_url, "http://127.0.0.1:8091/_auth");
  EXPECT_EQ(c.permission_check_url, "http://127.0.0.1:8091/_permissions");
  EXPECT_EQ(c.uuid_check_url, "http://127.0.0.1:8091/_uuid");
  EXPECT_EQ(c.user_buckets_url, "http://127.0.0.1:8091/_buckets");
  EXPECT_EQ(c.special_user, "@warden-node1");
  EXPECT_EQ(c.special_passwords, (std::vector<std::string>{"sp-1", "sp-2"}));
  EXPECT_EQ(c.permissions_version, "p7");
  EXPECT_EQ(c.user_version, "u3");
  EXPECT_EQ(c.auth_version, "a9");
  EXPECT_EQ(c.cert_version, 4);
  EXPECT_EQ(c.client_cert_version, 2);
  EXPECT_EQ(c.extract_user_from_cert_url, "http://127.0.0.1:8091/_cert");
  EXPECT_EQ(c.client_cert_auth_version, "c1");
  EXPECT_EQ(c.cluster_encryption_config, (ClusterEncryptionConfig{true, false}));
  // Positional, in declaration order: uuid, user buckets, up, auth, client cert. Reordering the
  // members of CacheConfig would change what this line checks.
  EXPECT_EQ(c.cache_config, (CacheConfig{16, 32, 64, 8, 4}));
  EXPECT_EQ(c.guardrail_statuses, (std::vector<GuardrailStatus>{{"disk", "serious"}}));

  // From here on the values are derived ones, so a failure may come from ImportTLSConfig as well
  // as from decoding.
  const CredsDB db = CacheToCredsDB(c);
  const TLSConfig& tls = db.tls_config;
  EXPECT_EQ(tls.min_version, VersionTLS13);
  EXPECT_EQ(tls.cipher_suites, (std::vector<uint16_t>{4865, 4866}));
  EXPECT_EQ(tls.cipher_suite_names, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}));
  EXPECT_EQ(tls.cipher_suite_openssl_names.size(), 2u);
  EXPECT_TRUE(tls.prefer_server_cipher_suites);
  EXPECT_TRUE(tls.present);
  EXPECT_EQ(tls.client_auth_type, VerifyClientCertIfGiven);
  // Together with the mode above this pins the state to "hybrid": "enable" gives the same mode but
  // false here, and "mandatory" gives true but a different mode.
  EXPECT_TRUE(tls.should_clients_use_client_cert);
  EXPECT_EQ(tls.private_key_passphrase, (Bytes{'p', 'a', 's', 's'}));  // base64 "cGFzcw=="
  EXPECT_EQ(tls.client_private_key_passphrase, Bytes{});                // "" is empty, not absent
  // Cache has no counterpart for the uuids or last_heard, so the conversion leaves them at their
  // defaults.
  EXPECT_TRUE(db.cluster_uuid.empty());
  EXPECT_TRUE(db.last_heard.IsZero());
}

// An absent key and an explicit null must both decode to nullopt, while [] must decode to a list
// that is present and has no elements.
TEST(Cache, AbsentNullAndEmptyLists) {
  Cache absent, null, empty;
  ASSERT_TRUE(base::Unmarshal(R"({"tlsConfig":{}})", absent));
  ASSERT_TRUE(base::Unmarshal(R"({"tlsConfig":{"Ciphers":null},"guardrailStatuses":null})", null));
  ASSERT_TRUE(base::Unmarshal(R"({"tlsConfig":{"Ciphers":[]},"guardrailStatuses":[]})", empty));
  EXPECT_FALSE(absent.tls_config.ciphers.has_value());
  EXPECT_FALSE(null.guardrail_statuses.has_value());
  ASSERT_TRUE(empty.guardrail_statuses.has_value());
  EXPECT_TRUE(empty.guardrail_statuses->empty());

  const CredsDB a = CacheToCredsDB(absent), n = CacheToCredsDB(null), e = CacheToCredsDB(empty);
  // Both sides hold nullopt in the optional lists and defaults elsewhere, so no bit is raised.
  EXPECT_EQ(NeedConfigRefresh(&a, n), 0u);
  // Nullopt against an empty list counts as a change in both places: ciphers give 1 and guardrail
  // statuses give 8, so the mask is 9.
  EXPECT_EQ(NeedConfigRefresh(&a, e), CFG_CHANGE_CERTS_TLSCONFIG | CFG_CHANGE_GUARDRAIL_STATUSES);

  Cache bad;
  // Numbers are not read out of strings, even when the text is numeric.
  EXPECT_FALSE(base::Unmarshal(R"({"CertVersion":"4"})", bad));
  // A type error deep inside a list element fails the whole decode.
  EXPECT_FALSE(base::Unmarshal(R"({"Nodes":[{"Ports":"8091"}]})", bad));
}

TEST(ImportTLSConfig, VersionsAndClientCertificateModes) {
  struct Case {
    std::string min_tls_version;
    std::string state;
    uint16_t want_version;
    int want_auth_type;
    bool want_should_use;
  };
  // The rows mix letter case on purpose: version texts are lowered before matching, so "tlsV1.3"
  // still means 1.3, while "MANDATORY" is not taken for "mandatory".
  const std::vector<Case> cases = {
      {"TLSv1.3", "enable", VersionTLS13, VerifyClientCertIfGiven, false},
      {"tlsV1.3", "hybrid", VersionTLS13, VerifyClientCertIfGiven, true},
      {"tlsv1", "mandatory", VersionTLS10, RequireAndVerifyClientCert, true},
      {"TLSv1.1", "disable", VersionTLS11, NoClientCert, false},
      {"tlsv1.2", "", VersionTLS12, NoClientCert, false},
      {"tls1.2", "Enable", VersionTLS12, NoClientCert, false},  // no "v": the default; states match exactly
      {"", "MANDATORY", VersionTLS12, NoClientCert, false},
  };
  for (const Case& tc : cases) {
    // Only the version is set; the absent lists and passphrases of a default record must not
    // disturb the conversion.
    TLSConfigImport in;
    in.min_tls_version = tc.min_tls_version;
    const TLSConfig out = ImportTLSConfig(in, tc.state);
    EXPECT_EQ(out.min_version, tc.want_version) << tc.min_tls_version;
    EXPECT_EQ(out.client_auth_type, tc.want_auth_type) << tc.state;
    EXPECT_EQ(out.should_clients_use_client_cert, tc.want_should_use) << tc.state;
  }
}

// Each case edits one copy of the sample database and states the exact mask, so a missing bit and
// an extra bit both fail.
TEST(NeedConfigRefresh, ChangeMaskBits) {
  Cache sample;
  ASSERT_TRUE(base::Unmarshal(testutil::kSampleDB, sample));
  const CredsDB base_db = CacheToCredsDB(sample);
  struct Case {
    const char* name;
    std::function<void(CredsDB&)> change;
    uint64_t want;
  };
  // An edit shows up only if it differs from the sample, which has TLS 1.3, server cipher order
  // on, a present but empty client passphrase and one guardrail status.
  const std::vector<Case> cases = {
      {"nothing", [](CredsDB&) {}, 0},
      {"cache sizes and urls", [](CredsDB& d) {
         // Cache sizes and URLs are not part of the comparison, so changing both still gives 0.
         d.cache_config.uuid_cache_size = 1;
         d.auth_check_url = "x";
       }, 0},
      {"cert version", [](CredsDB& d) { d.cert_version++; }, CFG_CHANGE_CERTS_TLSCONFIG},
      {"min version", [](CredsDB& d) { d.tls_config.min_version = VersionTLS12; }, CFG_CHANGE_CERTS_TLSCONFIG},
      {"ciphers absent", [](CredsDB& d) { d.tls_config.cipher_suites.reset(); }, CFG_CHANGE_CERTS_TLSCONFIG},
      {"cipher order", [](CredsDB& d) { d.tls_config.prefer_server_cipher_suites = false; },
       CFG_CHANGE_CERTS_TLSCONFIG},
      {"server passphrase", [](CredsDB& d) { d.tls_config.private_key_passphrase = Bytes{'x'}; },
       CFG_CHANGE_CERTS_TLSCONFIG},
      {"client cert version", [](CredsDB& d) { d.client_cert_version++; }, CFG_CHANGE_CLIENT_CERTS_TLSCONFIG},
      {"client passphrase absent", [](CredsDB& d) { d.tls_config.client_private_key_passphrase.reset(); },
       CFG_CHANGE_CLIENT_CERTS_TLSCONFIG},
      // "hybrid" to "enable": same mode, but clients stop using certificates.
      {"should clients use certs", [](CredsDB& d) { d.tls_config.should_clients_use_client_cert = false; },
       CFG_CHANGE_CLIENT_CERTS_TLSCONFIG},
      {"mode and use", [](CredsDB& d) {
         // The mode drops from 3 to 0, which raises bit 1, and the use flag turns false, which
         // raises bit 4: the mask is 5.
         d.tls_config.client_auth_type = NoClientCert;
         d.tls_config.should_clients_use_client_cert = false;
       }, CFG_CHANGE_CERTS_TLSCONFIG | CFG_CHANGE_CLIENT_CERTS_TLSCONFIG},
      {"encryption", [](CredsDB& d) { d.cluster_encryption_config.disable_non_ssl_ports = true; },
       CFG_CHANGE_CLUSTER_ENCRYPTION},
      {"guardrails", [](CredsDB& d) { d.guardrail_statuses->at(0).severity = "critical"; },
       CFG_CHANGE_GUARDRAIL_STATUSES},
  };
  for (const Case& tc : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    CredsDB next = base_db;
    tc.change(next);
    EXPECT_EQ(NeedConfigRefresh(&base_db, next), tc.want) << tc.name;
  }
  // With no current database every bit is set: 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(NeedConfigRefresh(nullptr, base_db), 15u);
}

TEST(Cache, PrintsWithoutSecrets) {
  Cache c;
  ASSERT_TRUE(base::Unmarshal(testutil::kSampleDB, c));
  for (const std::string& text : {base::V(c), base::PlusV(c), base::V(c.tls_config)}) {
    // The last entry is the passphrase "pass" as Go prints a byte slice, in decimal: p is 112, a
    // is 97, s is 115.
    for (const char* secret : {"s3cret-1", "s3cret-2", "sp-1", "sp-2", "112 97 115 115"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // The mask replaces the password alone; host, user, ports and the local flag stay readable.
  EXPECT_EQ(base::V(c.nodes[1]), "{node2.cluster.internal @node2 ***** [11210] false}");
}

TEST(RpcShapes, StatsAndVoidJson) {
  // Positional, in declaration order: name, maximum size, size, hits, misses. The second entry
  // shows that zeros are written out, not omitted.
  CachesStats stats{{{"uuid_cache", 256, 3, 10, 2}, {"auth_cache", 0, 0, 0, 0}}};
  EXPECT_EQ(base::Marshal(stats).value(),
            R"({"cacheStats":[{"name":"uuid_cache","maxSize":256,"size":3,"hit":10,"miss":2},)"
            R"({"name":"auth_cache","maxSize":0,"size":0,"hit":0,"miss":0}]})");
  EXPECT_EQ(base::Marshal(Void{}).value(), "null");
  Void v;
  EXPECT_TRUE(base::Unmarshal("null", v));
  EXPECT_TRUE(base::Unmarshal("{}", v));
  // A bare 3 is neither null nor an object, so Void refuses it and names the JSON kind.
  auto err = base::Unmarshal("3", v);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "json: cannot unmarshal number into Go value of type wardencore.Void");
}

}  // namespace
}  // namespace warden::wardencore
