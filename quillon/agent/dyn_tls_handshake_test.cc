// The TLS configuration in real handshakes: a key-value connection dialled with it against a
// server that reports what it saw, and the agent's choice of roots at creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "quillon/agent/agent_config.h"
#include "quillon/core/corvane_root.h"
#include "quillon/core/dyn_tls_config.h"
#include "quillon/core/tls_test_util.h"
#include "quillon/kv/memdconn.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/process.h"
#include "toolshed/testutil/test_certs.h"

namespace quillon {
namespace {

using toolshed::http::tls::CertPool;

// A file that can't be read or holds no certificate is recorded as a test failure here, but the
// pool is still returned, so the caller goes on. The read result is tested first because the text
// may only be taken from a successful one.
std::shared_ptr<const CertPool> PoolOf(const std::string& pem_path) {
  std::shared_ptr<CertPool> pool = CertPool::New(false);
  base::Result<std::string> pem = toolshed::fs::util::ReadIfProvided(pem_path);
  EXPECT_TRUE(pem && pool->AppendCertsFromPEM(*pem)) << pem_path;
  return pool;
}

using Provider = testutil::CertAuth;

// With the test certificates, made once for the suite, and a server that tells what it saw.
class DynTLSHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new toolshed::testutil::TestCerts("tw-dyntls");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no handshake is tried with missing
  // certificate files.
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << "make_certs.sh failed"; }
  // The environment belongs to the whole process, so a root setting left behind would reach the
  // next test's setupTLSConfig. TearDown also runs when a fatal assertion ends the body early.
  void TearDown() override { unsetenv(std::string(kCorvaneProdCertEnv).c_str()); }

  static std::string Cert(const char* name) { return certs_->Path(name); }

  // Callers must check ok() first and then take the port from first_line(). The script path is
  // relative, so the test depends on its working directory.
  static std::unique_ptr<toolshed::testutil::ChildProcess> Server(const std::string& host) {
    return std::make_unique<toolshed::testutil::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "testdata/tls_probe_server.py", host,
                                 Cert("server.pem"), Cert("server.key"), Cert("ca.pem")});
  }

  // The server sends its authority along (OpenSSL builds the chain from its client CA store),
  // hence the reason of a refusal by roots.
  // Dials addr with tls; the server's report of the attempt, and the client's error ("" for none).
  static std::pair<nlohmann::json, std::string> Dial(toolshed::testutil::ChildProcess& server,
                                                     const std::string& addr, const TLSClientConfig& tls) {
    // The ten-second limit keeps a stuck handshake from hanging the suite.
    auto conn = dialMemdConn(base::Context::Background(), tls,
                             base::Context::Clock::now() + std::chrono::seconds(10), 0, {.Address = addr});
    std::string err = conn ? "" : conn.error().Message();
    if (conn) {
      EXPECT_FALSE((*conn)->Close());
      (*conn)->Release();
    }
    // One report line is read per dial, whether the client succeeded or not. Leaving a line unread
    // after a refusal would give the next Dial the wrong report.
    std::optional<std::string> line = server.ReadLine();
    EXPECT_TRUE(line.has_value());
    // Without a line the result is an empty object, because parsing empty text would throw and
    // hide the failure already recorded above.
    return {nlohmann::json::parse(line.value_or("{}")), err};
  }

  static inline toolshed::testutil::TestCerts* certs_ = nullptr;
};

// All cases for one host share a server process and dial the same address, so only the TLS
// configuration differs between them. Running both IP families checks the certificate against an
// IPv4 and an IPv6 address.
TEST_F(DynTLSHandshakeTest, VerifiesChainAndName) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto server = Server(host);
    ASSERT_TRUE(server->ok());
    // IPv6 needs brackets, or its own colons would run into the port's: "::1" with port 5000
    // becomes "[::1]:5000".
    const std::string addr = (host == "::1" ? "[::1]" : host) + ":" + server->first_line();
    // The inner lambda holds its own reference to the pool, so the roots outlive this call. A null
    // pool is passed on as null, which the last case relies on.
    auto roots = [](std::shared_ptr<const CertPool> pool) {
      return createTLSConfig(nullptr, {}, [pool] { return pool; });
    };
    const dynTLSConfig test_ca = roots(PoolOf(Cert("ca.pem")));
    struct Case {
      const char* name;
      TLSClientConfig tls;
      std::string error;  // of the client; "" when accepted
    };
    base::Result<TLSClientConfig> by_addr = test_ca.MakeForAddr(addr);
    ASSERT_TRUE(by_addr);
    // An empty pool and a null pool are opposites: the empty one trusts nobody and fails like the
    // wrong roots do, while the null one accepts the server even under the wrong name.
    const Case cases[] = {
        {"the right roots, the dialled IP", *by_addr, ""},
        {"other roots", roots(PoolOf(Cert("other-ca.pem"))).MakeForAddr(addr).value(),
         "tls: failed to verify certificate: self-signed certificate in certificate chain"},
        {"a pool with no certificate", roots(CertPool::New(false)).MakeForAddr(addr).value(),
         "tls: failed to verify certificate: self-signed certificate in certificate chain"},
        {"a host-name mismatch", test_ca.MakeForHost("tw-wrong-host"),
         "tls: failed to verify certificate: hostname mismatch"},
        {"no pool: verification skipped", roots(nullptr).MakeForHost("tw-wrong-host"), ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [seen, err] = Dial(*server, addr, c.tls);
      EXPECT_EQ(err, c.error);
      // Both ends must agree: the server's report holds an "error" exactly when the client is
      // expected to refuse.
      EXPECT_EQ(seen.contains("error"), !c.error.empty()) << seen.dump();
    }
  }
}

// The configuration is built once while the provider's answer changes between dials. This shows
// that the current answer is used, not one taken when createTLSConfig ran.
TEST_F(DynTLSHandshakeTest, ServerNameAndClientCertificate) {
  auto server = Server("127.0.0.1");
  ASSERT_TRUE(server->ok());
  const std::string addr = "127.0.0.1:" + server->first_line();
  // NewConfig serves only to turn the PEM pair into a Certificate; the dials below never use this
  // configuration itself.
  base::Result<toolshed::http::tls::Config> client =
      toolshed::http::tls::NewConfig({.client_cert = toolshed::fs::util::ReadIfProvided(Cert("client.pem")).value(),
                                      .client_key = toolshed::fs::util::ReadIfProvided(Cert("client.key")).value()});
  ASSERT_TRUE(client) << client.error().Message();
  auto auth = std::make_shared<Provider>();
  const dynTLSConfig dyn = createTLSConfig(auth, {}, [pool = PoolOf(Cert("ca.pem"))] { return pool; });

  // A host name is sent; an IP literal is not.
  auto [by_name, err] = Dial(*server, addr, dyn.MakeForHost("localhost"));
  // Nothing has been assigned to auth->cert for the first two dials, so the server must report a
  // null client in both.
  EXPECT_EQ(err, "");
  EXPECT_EQ(by_name, nlohmann::json::parse(R"({"sni": "localhost", "client": null})"));
  auto [by_ip, err_ip] = Dial(*server, addr, dyn.MakeForHost("127.0.0.1"));
  EXPECT_EQ(err_ip, "");
  EXPECT_EQ(by_ip, nlohmann::json::parse(R"({"sni": null, "client": null})")) << "an empty certificate";

  auth->cert = std::make_shared<const toolshed::http::tls::Certificate>(client->certificates.front());
  auto [with_cert, err_cert] = Dial(*server, addr, dyn.MakeForHost("127.0.0.1"));
  EXPECT_EQ(err_cert, "");
  EXPECT_EQ(with_cert["client"], "tw-client");

  // MakeForHost has no way to return an error, so the provider's failure can only surface once
  // Dial runs the handshake.
  auth->cert = std::unexpected(base::Error::New("no certificate today"));
  auto [refused, err_refused] = Dial(*server, addr, dyn.MakeForHost("127.0.0.1"));
  EXPECT_NE(err_refused, "") << "the provider's error fails the handshake";
  EXPECT_TRUE(refused.contains("error"));
}

// No connection is made here; the steps share one environment variable and build on each other, so
// their order matters.
TEST_F(DynTLSHandshakeTest, SetupUsesTheHostedRootSetting) {
  SecurityConfig off;
  // Two layers are checked: the outer result says whether setup failed, the inner optional whether
  // TLS is on. TLS switched off is a success without a configuration.
  base::Result<std::optional<dynTLSConfig>> none = setupTLSConfig(off);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  SecurityConfig on{.UseTLS = true};
  base::Result<std::optional<dynTLSConfig>> unset = setupTLSConfig(on);
  ASSERT_TRUE(unset && unset->has_value());
  std::shared_ptr<const CertPool> system = (*unset)->provider();
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(system->system_roots());
  // The count covers added certificates and not the system's own, so it is 0 here and becomes 1
  // once the hosted root joins them.
  EXPECT_EQ(system->size(), 0u) << "the system pool alone";

  setenv(std::string(kCorvaneProdCertEnv).c_str(), Cert("other-ca.pem").c_str(), 1);
  base::Result<std::optional<dynTLSConfig>> set = setupTLSConfig(on);
  ASSERT_TRUE(set && set->has_value());
  std::shared_ptr<const CertPool> with_hosted = (*set)->provider();
  EXPECT_TRUE(with_hosted->system_roots());
  EXPECT_EQ(with_hosted->size(), 1u);

  // A key file can be read but has no certificate in it, which separates this error from the
  // unreadable file tested next.
  setenv(std::string(kCorvaneProdCertEnv).c_str(), Cert("server.key").c_str(), 1);
  base::Result<std::optional<dynTLSConfig>> no_cert = setupTLSConfig(on);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().Message(),
            "failed to load the hosted service's root certificate: the hosted service's root certificate file \"" +
                Cert("server.key") + "\" holds no certificate");
  setenv(std::string(kCorvaneProdCertEnv).c_str(), Cert("missing.pem").c_str(), 1);
  base::Result<std::optional<dynTLSConfig>> unreadable = setupTLSConfig(on);
  ASSERT_FALSE(unreadable);
  // Only the start of the reason is compared, since the rest comes from the failed file read.
  EXPECT_NE(unreadable.error().Message().find("could not read the hosted service's root certificate: "),
            std::string::npos);

  // A caller's root-CA function is used as it is, the setting unread.
  on.TLSRootCAProvider = [] { return std::shared_ptr<const CertPool>(); };
  // The variable still names missing.pem, which has just made setup fail, so success here proves
  // that it was not consulted.
  base::Result<std::optional<dynTLSConfig>> given = setupTLSConfig(on);
  ASSERT_TRUE(given && given->has_value());
  // The caller's null comes through unchanged and is not replaced by the system pool.
  EXPECT_EQ((*given)->provider(), nullptr);
}

}  // namespace
}  // namespace quillon
