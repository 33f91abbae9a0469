/*
 * Exercises the providers through their public entry points: fixed credentials, the "@palisade"
 * fallback, and "@backup" against a CredentialService started for the suite. Most backup tests
 * hand the connection variables over directly; one feeds real standard input through a pipe. Log
 * lines are captured and compared, since a failed lookup shows only there. The last two tests
 * change process-wide state, the standard input descriptor and an environment variable, and put it
 * back at their end.
 */
#include "backup/internal/orvelle/auth/provider.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/internal/orvelle/auth/corvane_cert.h"
#include "backup/internal/orvelle/auth/testutil.h"
#include "backup/internal/version/version.h"
#include "base/base64.h"
#include "toolshed/testutil/log_capture.h"
#include "toolshed/fs/util/util.h"

namespace backup::orvelle::auth {
namespace {

namespace rest = toolshed::orvelle::rest;
namespace tls = toolshed::http::tls;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::CertDir;
using testutil::CredentialService;

// Every console line written while it lives, without colour, time or caller.
using LogCapture = toolshed::testutil::ConsoleLogCapture;

bool Same(const rest::Credentials& c, std::string_view user, std::string_view password) {
  return c.username == user && c.password == password;
}

// The one pair an adapter answers, as "user:password"; "" unless it answers exactly one.
template <class Adapter, class Request>
std::string OnePair(Adapter& adapter, const Request& req) {
  // An error and a wrong number of pairs both give "", which no real answer can equal: even an
  // empty pair reads ":".
  auto pairs = adapter.Credentials(req);
  if (!pairs || pairs->size() != 1) return "";
  return (*pairs)[0].username + ":" + (*pairs)[0].password;
}

// A failure to build is recorded without stopping the test, and the caller gets null. The error is
// read only when the expectation fails, so a successful result is not asked for one.
std::shared_ptr<BaseProvider> MustProvide(std::string user, std::string password, std::string hostname = "",
                                          const tls::Config* config = nullptr,
                                          const ServiceProviderFactory& factory = {}) {
  auto p = NewBaseProvider(std::move(user), std::move(password), std::move(hostname), config, factory);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p.value_or(nullptr);
}

// No source is consulted for an ordinary user, so neither the host name, nor "localhost", nor an
// empty endpoint may change the answer.
TEST(BaseProviderTest, FixedCredentialsForEveryEndpointAndService) {
  for (std::string hostname : {"", "10.0.0.5"}) {
    std::shared_ptr<BaseProvider> p = MustProvide("alice", "pw", hostname);
    ASSERT_NE(p, nullptr);
    for (std::string_view endpoint : {"http://localhost:8091", "10.0.0.6:11210", "https://node:18091", ""}) {
      base::Result<rest::Credentials> c = p->GetCredentials(endpoint);
      ASSERT_TRUE(c.has_value());
      EXPECT_TRUE(Same(*c, "alice", "pw")) << endpoint;
    }
    EXPECT_TRUE(p->SupportsTLS());
    EXPECT_TRUE(p->SupportsNonTLS());
    EXPECT_EQ(p->certificate(), nullptr);
  }

  std::shared_ptr<BaseProvider> p = MustProvide("alice", "pw");
  PloverProvider sdk(p);
  QuillonProvider core(p);
  // 42 stands for a service the adapters have no special handling for; they pass on only the
  // endpoint.
  for (quillon::ServiceType service : {quillon::MemdService, quillon::MgmtService, quillon::ServiceType(42)}) {
    EXPECT_EQ(OnePair(sdk, plover::AuthCredsRequest{.service = service, .endpoint = "h:1"}), "alice:pw");
    EXPECT_EQ(OnePair(core, quillon::AuthCredsRequest{.service = service, .endpoint = "h:1"}), "alice:pw");
  }
  EXPECT_TRUE(sdk.SupportsTLS() && sdk.SupportsNonTLS() && core.SupportsTLS() && core.SupportsNonTLS());
  // The star unwraps the result, so having no certificate is a success that holds a null pointer,
  // not an error.
  EXPECT_EQ(*sdk.Certificate({}), nullptr);
  EXPECT_EQ(*core.Certificate({}), nullptr);

  std::string agent = fmt::format("{}-{}-{}", version::Cmd(), version::ID, version::Hash);
  EXPECT_EQ(p->GetUserAgent(), agent);
  EXPECT_EQ(core.GetUserAgent(), agent);
}

TEST(BaseProviderTest, OffersTheFirstClientCertificate) {
  tls::ConfigOptions opts;
  opts.client_cert = toolshed::fs::util::ReadIfProvided(CertDir::File("client.pem")).value_or("");
  opts.client_key = toolshed::fs::util::ReadIfProvided(CertDir::File("client.key")).value_or("");
  base::Result<tls::Config> config = tls::NewConfig(opts);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  // A copy of the first certificate with a different chain text, so that picking the wrong entry
  // would show in the comparison below.
  tls::Certificate second = config->certificates.front();
  second.chain_pem = "second";
  config->certificates.push_back(second);

  std::shared_ptr<BaseProvider> p = MustProvide("alice", "pw", "", &*config);
  ASSERT_NE(p->certificate(), nullptr);
  // Compared by text because the provider holds its own copy. The adapters are compared by
  // pointer, as they hand out that same copy.
  EXPECT_EQ(p->certificate()->chain_pem, config->certificates.front().chain_pem);
  EXPECT_EQ(*PloverProvider(p).Certificate({}), p->certificate());
  EXPECT_EQ(*QuillonProvider(p).Certificate({.service = quillon::MemdService, .endpoint = "h:1"}), p->certificate());

  // A configuration without certificates must act like no configuration at all.
  tls::Config without;
  EXPECT_EQ(MustProvide("alice", "pw", "", &without)->certificate(), nullptr);
}

// The cluster library knows none of these hosts here, so each lookup fails and the pair given at
// construction comes back, user name included.
TEST(BaseProviderTest, PalisadeFallsBackToTheUsersOwnCredentials) {
  struct Case {
    std::string hostname, endpoint, looked_up;
  };
  // The first row has its localhost replaced, the second has none to replace, and the third has no
  // host name to replace it with. The warning shows the full endpoint, scheme included.
  const Case cases[] = {
      {"10.0.0.5", "http://localhost:8091", "http://10.0.0.5:8091"},
      {"10.0.0.5", "10.0.0.6:11210", "10.0.0.6:11210"},
      {"", "http://localhost:8091", "http://localhost:8091"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::shared_ptr<BaseProvider> p = MustProvide("@palisade", "pw", c.hostname);
    base::Result<rest::Credentials> creds = p->GetCredentials(c.endpoint);
    ASSERT_TRUE(creds.has_value());
    EXPECT_TRUE(Same(*creds, "@palisade", "pw"));
    // Equality with the whole captured text also proves that nothing else was logged, such as a
    // warning about replacing localhost.
    EXPECT_EQ(log.Text(),
              "WARN: (Auth) (warden) Unknown host '" + c.looked_up + "', will fallback to local credentials\n");
  }

  // An endpoint that does not parse is looked up as it is.
  LogCapture log;
  // The port "80x" is not a number, so the replacement fails and logs its own warning. The lookup
  // then goes on with the original text and logs a second one.
  std::shared_ptr<BaseProvider> p = MustProvide("@palisade", "pw", "10.0.0.5");
  EXPECT_TRUE(Same(*p->GetCredentials("http://localhost:80x"), "@palisade", "pw"));
  EXPECT_THAT(log.Text(),
              HasSubstr("WARN: could not replace localhost in \"http://localhost:80x\": could not parse host"));
  EXPECT_THAT(log.Text(), HasSubstr("Unknown host 'http://localhost:80x'"));
}

// Runs the "@backup" user against one CredentialService shared by the suite. Each test builds its
// own provider, so the stored credentials start empty every time.
class BackupUserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(CertDir::Path().empty());
    // Nodes are keyed by host and port without a scheme. A host not listed here is answered with
    // NotFound, which the fallback tests rely on.
    svc_ = new CredentialService({.creds_json = R"({"10.0.0.5:8091": {"username": "u5", "password": "p5"},
                                                    "10.0.0.6:11210": {"username": "u6", "password": "p6"}})",
                                  .client_ca = true});
    ASSERT_TRUE(svc_->ok());
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // The variables the backup service would hand over: mutual TLS with an encrypted key, and a
  // token holding an "@".
  static StdinVars Vars() {
    return {{"OV_BRISK_GRPC_HOST", base::Base64Encode(svc_->endpoint() + "@" + testutil::kToken)},
            {"OV_BRISK_GRPC_CERT_PATH", CertDir::File("ca.pem")},
            {"OV_BRISK_GRPC_CLIENT_CERT_PATH", CertDir::File("client.pem")},
            {"OV_BRISK_GRPC_CLIENT_KEY_PATH", CertDir::File("client-enc.key")},
            {"OV_BRISK_GRPC_CLIENT_KEY_PASSWORD", base::Base64Encode("secret")}};
  }
  // The factory stands in for standard input, which can be read only once per process. "given-pw"
  // must turn up neither in an answer nor in the log.
  static std::shared_ptr<BaseProvider> Provider(std::string hostname = "") {
    return MustProvide("@backup", "given-pw", std::move(hostname), nullptr,
                       [] { return NewServiceProviderFromVars(Vars()); });
  }

  // Owned by the suite: made in SetUpTestSuite, freed in TearDownTestSuite, and null outside of
  // them.
  static CredentialService* svc_;
};
CredentialService* BackupUserTest::svc_ = nullptr;

// The order of calls matters, because each success replaces the stored pair that the next failure
// answers with. The sequence is unknown node, u5, u6, unknown node, so the last answer must be u6
// and not u5.
TEST_F(BackupUserTest, FetchesPerNodeAndFallsBackToTheLastFetched) {
  LogCapture log;
  std::shared_ptr<BaseProvider> p = Provider("10.0.0.5");
  ASSERT_NE(p, nullptr);

  // Before any fetch succeeded the stored credentials are empty: the given password is dropped.
  EXPECT_TRUE(Same(*p->GetCredentials("http://10.0.0.9:8091"), "", ""));
  EXPECT_EQ(log.Text(),
            "WARN: (Auth) (Service) Could not get credentials for host 'http://10.0.0.9:8091': rpc error: "
            "code = NotFound desc = unknown host 10.0.0.9:8091\n");

  // localhost is asked for under the host name, without the scheme.
  EXPECT_TRUE(Same(*p->GetCredentials("http://localhost:8091"), "u5", "p5"));
  EXPECT_TRUE(Same(*p->GetCredentials("10.0.0.6:11210"), "u6", "p6"));
  // A failure for another node answers the last credentials fetched.
  EXPECT_TRUE(Same(*p->GetCredentials("https://10.0.0.8:18091"), "u6", "p6"));

  QuillonProvider core(p);
  EXPECT_EQ(OnePair(core, quillon::AuthCredsRequest{.service = quillon::MemdService, .endpoint = "10.0.0.5:8091"}),
            "u5:p5");

  // Comes last so that it covers the warnings of all the calls above.
  for (std::string_view secret : {std::string_view(testutil::kToken), std::string_view("p5"), std::string_view("p6"),
                                  std::string_view("given-pw"), std::string_view("secret")})
    EXPECT_THAT(log.Text(), Not(HasSubstr(secret)));
}

// Successful and failing lookups run side by side, so stores and reads of the stored pair overlap.
// A user name joined to another node's password would show that the two fields were not handled
// under one lock.
TEST_F(BackupUserTest, ConcurrentCallsStoreWholePairs) {
  std::shared_ptr<BaseProvider> p = Provider();
  ASSERT_NE(p, nullptr);
  LogCapture log;
  std::vector<std::thread> threads;
  std::mutex mu;  // guards bad
  int bad = 0;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        std::string_view endpoint = (t + i) % 3 == 0 ? "10.0.0.5:8091" : (t + i) % 3 == 1 ? "10.0.0.6:11210" : "x:1";
        rest::Credentials c = *p->GetCredentials(endpoint);
        // Either whole pair is accepted for any endpoint, because a failed call answers whichever
        // was stored last. The empty pair is right until the first store. A mix such as u5 with p6
        // counts as bad.
        if (!Same(c, "u5", "p5") && !Same(c, "u6", "p6") && !Same(c, "", "")) {
          std::lock_guard lock(mu);
          ++bad;
        }
      }
    });
  }
  // All threads have ended after this, so bad can be read without the lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

// The prefix goes in front of the factory's message, while base::Is still finds the original
// error, so callers can match on the cause.
TEST_F(BackupUserTest, ServiceProviderFailureIsWrapped) {
  base::Error boom = base::Error::New("boom");
  auto failed = NewBaseProvider("@backup", "", "", nullptr, [&]() -> base::Result<std::unique_ptr<ServiceProvider>> {
    return std::unexpected(boom);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "failed to create service auth provider: boom");
  EXPECT_TRUE(base::Is(failed.error(), boom));
}

// Each faulty set of variables must stop at its own check with its own message. None of them gets
// as far as a working provider.
TEST_F(BackupUserTest, ConnectionSettingsFromTheVariables) {
  const std::string host = base::Base64Encode(svc_->endpoint() + "@" + testutil::kToken);
  const std::string ca = CertDir::File("ca.pem");
  const std::string missing = CertDir::File("missing.pem");
  struct Case {
    StdinVars vars;
    std::string want;  // the whole error text, or its start when it ends in ": "
  };
  // The rows follow the order of the checks, each supplying what the earlier ones require.
  // Decoding errors count bytes from 0: the "*" at the start is byte 0, and the "!" after eight
  // valid characters is byte 8.
  const Case cases[] = {
      {{{"OV_BRISK_GRPC_CERT_PATH", ca}}, "missing backup service gRPC endpoint and token"},
      {{{"OV_BRISK_GRPC_HOST", "*not base64*"}},
       "could not decode backup service gRPC host: illegal base64 data at input byte 0"},
      {{{"OV_BRISK_GRPC_HOST", base::Base64Encode("127.0.0.1:1")}}, "invalid backup service gRPC host"},
      {{{"OV_BRISK_GRPC_HOST", host}}, "missing backup service grpc certificate"},
      {{{"OV_BRISK_GRPC_HOST", host}, {"OV_BRISK_GRPC_CERT_PATH", missing}},
       "could not get certificate: open " + missing + ": no such file or directory"},
      {{{"OV_BRISK_GRPC_HOST", host}, {"OV_BRISK_GRPC_CERT_PATH", ""}},
       "could not get certificate: open : no such file or directory"},
      {{{"OV_BRISK_GRPC_HOST", host}, {"OV_BRISK_GRPC_CERT_PATH", ca}, {"OV_BRISK_GRPC_CLIENT_CERT_PATH", missing}},
       "could not get client certificate: open " + missing + ": no such file or directory"},
      {{{"OV_BRISK_GRPC_HOST", host},
        {"OV_BRISK_GRPC_CERT_PATH", ca},
        {"OV_BRISK_GRPC_CLIENT_CERT_PATH", CertDir::File("client.pem")}},
       "missing backup service grpc client key"},
      {{{"OV_BRISK_GRPC_HOST", host},
        {"OV_BRISK_GRPC_CERT_PATH", ca},
        {"OV_BRISK_GRPC_CLIENT_CERT_PATH", CertDir::File("client.pem")},
        {"OV_BRISK_GRPC_CLIENT_KEY_PATH", missing}},
       "could not get client key: open " + missing + ": no such file or directory"},
      {{{"OV_BRISK_GRPC_HOST", host},
        {"OV_BRISK_GRPC_CERT_PATH", ca},
        {"OV_BRISK_GRPC_CLIENT_CERT_PATH", CertDir::File("client.pem")},
        {"OV_BRISK_GRPC_CLIENT_KEY_PATH", CertDir::File("client-enc.key")}},
       "missing client key password"},
      {{{"OV_BRISK_GRPC_HOST", host},
        {"OV_BRISK_GRPC_CERT_PATH", ca},
        {"OV_BRISK_GRPC_CLIENT_CERT_PATH", CertDir::File("client.pem")},
        {"OV_BRISK_GRPC_CLIENT_KEY_PATH", CertDir::File("client-enc.key")},
        {"OV_BRISK_GRPC_CLIENT_KEY_PASSWORD", "c2VjcmV0!"}},
       "could not base64 decode client key password: illegal base64 data at input byte 8"},
      // The TLS configuration's own failure comes back unchanged.
      {{{"OV_BRISK_GRPC_HOST", host}, {"OV_BRISK_GRPC_CERT_PATH", CertDir::File("server.key")}}, "failed to "},
  };
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<ServiceProvider>> sp = NewServiceProviderFromVars(c.vars);
    ASSERT_FALSE(sp.has_value()) << c.want;
    const std::string& got = sp.error().Message();
    // Only the last row's text ends in a space. It is matched as a prefix, since the rest of that
    // message comes from the TLS configuration.
    if (c.want.ends_with(' '))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
    EXPECT_THAT(got, Not(HasSubstr("s3cret")));
  }

  // Two "@": the endpoint ends at the first, the token keeps the second (the service checks it).
  base::Result<std::unique_ptr<ServiceProvider>> sp = NewServiceProviderFromVars(Vars());
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  // Connecting proves nothing about the token, because the channel sends nothing until the first
  // call. Only this request shows that the token arrived whole.
  base::Result<rest::Credentials> creds = (*sp)->GetBasicCreds("10.0.0.5:8091");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_TRUE(Same(*creds, "u5", "p5"));
}

// Standard input is read once per process: this is the only test that reads it.
TEST(StdinTest, BackupUserReadsStandardInputOnce) {
  // Keeps the real standard input open under another number, to be put back at the end.
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  // Makes a pipe holding text the new standard input. The text is small enough for the pipe's
  // buffer, so the write does not wait for a reader. Closing the write end lets the reader see the
  // end of input after the text. The assertions leave only this lambda, not the test.
  auto feed = [](const std::string& text) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
  };

  // Blank lines are skipped and the carriage return is cut off: the map checked below holds just
  // the value "/x". With the host variable absent, the first check of the settings fails.
  feed("\nOV_BRISK_GRPC_CERT_PATH=/x\r\n\n");
  auto p = NewBaseProvider("@backup", "", "", nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(),
            "failed to create service auth provider: missing backup service gRPC endpoint and token");

  // A second look gets the first result and leaves the new input unread.
  feed("OV_BRISK_GRPC_HOST=eA==\n");
  const base::Result<StdinVars>& vars = GetStdinVars();
  ASSERT_TRUE(vars.has_value());
  EXPECT_EQ(*vars, (StdinVars{{"OV_BRISK_GRPC_CERT_PATH", "/x"}}));
  char buf[64];
  // The second line is 24 bytes long: 18 for the name, 1 for "=", 4 for the value and 1 for the
  // newline. Reading all of them here proves that GetStdinVars took none.
  EXPECT_EQ(read(STDIN_FILENO, buf, sizeof buf), 24);

  dup2(saved, STDIN_FILENO);
  close(saved);
}

// Walks one variable through unset, empty, a good file, a file without a certificate and a missing
// file, since the result depends on its value at the time of each call.
TEST(CorvaneProdCertTest, ComesFromTheFileTheEnvironmentNames) {
  const char* before = std::getenv("OV_CORVANE_PROD_CA_FILE");
  // Copied at once, as the setenv and unsetenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = before ? before : "";

  unsetenv("OV_CORVANE_PROD_CA_FILE");
  base::Result<std::string> unset = CorvaneProdCert();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(),
            "the hosted service's root certificate is not configured: set OV_CORVANE_PROD_CA_FILE to its PEM file");
  setenv("OV_CORVANE_PROD_CA_FILE", "", 1);
  EXPECT_FALSE(CorvaneProdCert().has_value());

  setenv("OV_CORVANE_PROD_CA_FILE", CertDir::File("ca.pem").c_str(), 1);
  base::Result<std::string> pem = CorvaneProdCert();
  ASSERT_TRUE(pem.has_value()) << pem.error().Message();
  // The file's text comes back unchanged. The "?" keeps an unreadable file from comparing equal by
  // accident.
  EXPECT_EQ(*pem, toolshed::fs::util::ReadIfProvided(CertDir::File("ca.pem")).value_or("?"));

  setenv("OV_CORVANE_PROD_CA_FILE", CertDir::File("server.key").c_str(), 1);
  EXPECT_EQ(CorvaneProdCert().error().Message(),
            "the hosted service's root certificate file \"" + CertDir::File("server.key") + "\" holds no certificate");
  setenv("OV_CORVANE_PROD_CA_FILE", CertDir::File("missing.pem").c_str(), 1);
  EXPECT_EQ(CorvaneProdCert().error().Message(), "could not read the hosted service's root certificate: open " +
                                                     CertDir::File("missing.pem") + ": no such file or directory");

  // The pointer is only tested for null here, not read. A variable that was unset is removed again
  // rather than left empty, as the two are different states for other readers.
  if (before)
    setenv("OV_CORVANE_PROD_CA_FILE", saved.c_str(), 1);
  else
    unsetenv("OV_CORVANE_PROD_CA_FILE");
}

}  // namespace
}  // namespace backup::orvelle::auth
