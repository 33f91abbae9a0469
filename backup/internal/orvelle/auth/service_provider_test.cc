/*
 * Runs real calls against the credential API in a child process, over TLS with certificates made
 * for the test binary. The tests of the fixture share one service, started before the first of
 * them and ended after the last; a test that needs a client-certificate check or plaintext starts
 * its own. The helpers read the certificates, build a TLS configuration from them and connect, so
 * a test mostly states only what differs from the good case. Failed calls are compared by their
 * gRPC status code.
 */
#include "backup/internal/orvelle/auth/service_provider.h"

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backup/internal/orvelle/auth/bearer_credentials.h"
#include "backup/internal/orvelle/auth/proto/keelmaster.grpc.pb.h"
#include "backup/internal/orvelle/auth/testutil.h"
#include "base/error.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/testutil/library_sanitizers.h"

namespace backup::orvelle::auth {
namespace {

namespace tls = toolshed::http::tls;
using testutil::CertDir;
using testutil::CredentialService;

// An unreadable file marks the test failed but does not stop it, since gtest's ASSERT macros
// cannot be used in a function that returns a value; the caller goes on with empty text.
std::string Read(const std::string& name) {
  base::Result<std::string> text = toolshed::fs::util::ReadIfProvided(CertDir::File(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The error text is streamed into the expectation, which gtest evaluates only on failure, so
// error() is not touched on a good result.
tls::Config TrustingConfig(const std::string& ca = "ca.pem", bool client_cert = false) {
  tls::ConfigOptions opts;
  opts.root_cas = Read(ca);
  if (client_cert) {
    opts.client_cert = Read("client.pem");
    opts.client_key = Read("client.key");
  }
  base::Result<tls::Config> config = tls::NewConfig(opts);
  EXPECT_TRUE(config.has_value()) << config.error().Message();
  return config.value_or(tls::Config{});
}

// Returns null after a recorded failure, so callers assert the pointer before they use it. A
// non-null provider does not yet show that the service can be reached or accepts the token.
std::unique_ptr<ServiceProvider> MustConnect(const CredentialService& svc, std::string token = testutil::kToken,
                                             const tls::Config& config = TrustingConfig(),
                                             base::Duration timeout = kServiceCallTimeout) {
  base::Result<std::unique_ptr<ServiceProvider>> sp = Connect(svc.endpoint(), std::move(token), config, timeout);
  EXPECT_TRUE(sp.has_value()) << sp.error().Message();
  return sp ? std::move(*sp) : nullptr;
}

// The status code of a failed call, -1 when it did not fail with one.
template <class T>
int CodeOf(const base::Result<T>& r) {
  // Success and an error of another type both give -1, which no gRPC status code equals, so a
  // comparison with an expected code fails in either case.
  if (r) return -1;
  const RPCError* rpc = base::As<RPCError>(r.error());
  return rpc ? rpc->code : -1;
}

class ServiceProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificates come first: the service is started with the paths of its certificate and
    // key in this folder.
    ASSERT_FALSE(CertDir::Path().empty());
    svc_ = new CredentialService({.creds_json = R"({"10.0.0.5:8091": {"username": "u5", "password": "p5"},
                                                    "10.0.0.7:8091": {"password": "only-password"}})"});
    ASSERT_TRUE(svc_->ok());
  }
  static void TearDownTestSuite() {
    // Ends the child process. Deleting a null pointer does nothing, so this also holds when setup
    // stopped at the certificates.
    delete svc_;
    svc_ = nullptr;
  }
  static CredentialService* svc_;
};
CredentialService* ServiceProviderTest::svc_ = nullptr;

TEST_F(ServiceProviderTest, RightTokenGetsEveryAnswer) {
  std::unique_ptr<ServiceProvider> sp = MustConnect(*svc_);
  ASSERT_NE(sp, nullptr);

  base::Result<toolshed::orvelle::rest::Credentials> creds = sp->GetBasicCreds("10.0.0.5:8091");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_EQ(creds->username, "u5");
  EXPECT_EQ(creds->password, "p5");

  // A reply without a user name gives an empty one and the password.
  creds = sp->GetBasicCreds("10.0.0.7:8091");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_EQ(creds->username, "");
  EXPECT_EQ(creds->password, "only-password");

  // The service gives these values on its own; they are not part of the options the fixture
  // passes.
  base::Result<ClientCert> cert = sp->GetClientCert();
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  EXPECT_EQ(cert->cert, "client-cert");
  EXPECT_EQ(cert->password, "cert-password");
  base::Result<ClientKey> key = sp->GetClientKey();
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->key, "client-key");
  EXPECT_EQ(key->password, "key-password");
}

TEST_F(ServiceProviderTest, FailuresAreTheStatusUnwrapped) {
  std::unique_ptr<ServiceProvider> sp = MustConnect(*svc_);
  ASSERT_NE(sp, nullptr);
  base::Result<toolshed::orvelle::rest::Credentials> creds = sp->GetBasicCreds("10.0.0.9:8091");
  EXPECT_EQ(CodeOf(creds), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  // The code is spelled as Go prints it, NotFound, and not as the C++ constant NOT_FOUND; the
  // description is the service's own text with the host that was asked for.
  EXPECT_EQ(creds.error().Message(), "rpc error: code = NotFound desc = unknown host 10.0.0.9:8091");
}

TEST_F(ServiceProviderTest, WrongTokenIsRefusedAndNeverShown) {
  std::unique_ptr<ServiceProvider> sp = MustConnect(*svc_, "wrong-token");
  ASSERT_NE(sp, nullptr);
  // The three calls run before the loop body and the list holds their errors, so one set of checks
  // covers them.
  for (const base::Error& err :
       {sp->GetBasicCreds("10.0.0.5:8091").error(), sp->GetClientCert().error(), sp->GetClientKey().error()}) {
    const RPCError* rpc = base::As<RPCError>(err);
    ASSERT_NE(rpc, nullptr) << err.Message();
    EXPECT_EQ(rpc->code, static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
    EXPECT_EQ(rpc->message, "invalid bearer token");
    EXPECT_EQ(err.Message().find("wrong-token"), std::string::npos);
  }
}

TEST_F(ServiceProviderTest, ServerIsVerified) {
  // Authorities that did not sign the server's certificate: the handshake fails, nothing is asked.
  std::unique_ptr<ServiceProvider> sp = MustConnect(*svc_, testutil::kToken, TrustingConfig("other-ca.pem"));
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(CodeOf(sp->GetBasicCreds("10.0.0.5:8091")), static_cast<int>(grpc::StatusCode::UNAVAILABLE));

  // The authorities are the right ones here, so the switched-off verification is the only reason
  // left to refuse. Connect itself refuses, before any call.
  tls::Config unverified = TrustingConfig();
  unverified.insecure_skip_verify = true;
  base::Result<std::unique_ptr<ServiceProvider>> refused = Connect(svc_->endpoint(), testutil::kToken, unverified);
  ASSERT_FALSE(refused.has_value());
  // Only the prefix is fixed; the reason after it may change its wording.
  EXPECT_TRUE(refused.error().Message().starts_with("could not dial the backup service: "))
      << refused.error().Message();
}

TEST_F(ServiceProviderTest, MutualTLSOffersTheClientCertificate) {
  CredentialService mtls({.creds_json = R"({"h:1": {"username": "u", "password": "p"}})", .client_ca = true});
  ASSERT_TRUE(mtls.ok());
  std::unique_ptr<ServiceProvider> with = MustConnect(mtls, testutil::kToken, TrustingConfig("ca.pem", true));
  ASSERT_NE(with, nullptr);
  base::Result<toolshed::orvelle::rest::Credentials> creds = with->GetBasicCreds("h:1");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  EXPECT_EQ(creds->username, "u");

  // Same authority and token as above, so the missing client certificate is the only difference.
  // Only the failure is checked, not its status code.
  std::unique_ptr<ServiceProvider> without = MustConnect(mtls);
  ASSERT_NE(without, nullptr);
  EXPECT_FALSE(without->GetBasicCreds("h:1").has_value());
}

TEST_F(ServiceProviderTest, TokenIsNeverSentWithoutTransportSecurity) {
  // A plaintext service that would accept the token.
  CredentialService plain({.creds_json = R"({"h:1": {"username": "u", "password": "p"}})", .insecure = true});
  ASSERT_TRUE(plain.ok());

  // Our TLS connection does not fall back to plaintext.
  std::unique_ptr<ServiceProvider> sp = MustConnect(plain);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(CodeOf(sp->GetBasicCreds("h:1")), static_cast<int>(grpc::StatusCode::UNAVAILABLE));

  // The bearer credentials themselves refuse a connection without security: gRPC fails the call
  // before sending it. Without them the same channel reaches the service, which asks for a token.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(plain.endpoint(), grpc::InsecureChannelCredentials());
  auto stub = proto::DromelCredentialService::NewStub(channel);
  proto::CredentialRequest req;
  req.set_host("h:1");
  proto::CredentialResponse resp;
  {
    // A ClientContext serves one call only, hence a new one in each block.
    grpc::ClientContext ctx;
    ctx.set_credentials(NewBearerCredentials(testutil::kToken));
    grpc::Status status = stub->GetCredentials(&ctx, req, &resp);
    EXPECT_FALSE(status.ok());
    // The service answers a missing token with the same code, so the text is what shows that gRPC
    // refused the call on this side.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_NE(status.error_message().find("security level"), std::string::npos) << status.error_message();
    EXPECT_EQ(resp.username(), "");
  }
  {
    grpc::ClientContext ctx;
    grpc::Status status = stub->GetCredentials(&ctx, req, &resp);
    // This text is the service's own, which proves that the channel works and that the failure
    // above did not come from the connection.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "missing bearer token");
  }
}

TEST_F(ServiceProviderTest, EveryCallHasItsOwnDeadline) {
  // The service sees the 60 s deadline of the call.
  std::unique_ptr<ServiceProvider> sp = MustConnect(*svc_);
  ASSERT_NE(sp, nullptr);
  // For this host the service puts the seconds left until the call's deadline in the password.
  base::Result<toolshed::orvelle::rest::Credentials> creds = sp->GetBasicCreds("deadline");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  double left = std::stod(creds->password);
  // Some time passes on the way, so a value such as 59.9 is expected; the lower bound leaves ten
  // seconds for a slow machine.
  EXPECT_GT(left, 50.0);
  EXPECT_LE(left, 60.0);

  // A call the service does not answer ends with the deadline error; the next call gets a fresh
  // deadline and succeeds. The deadline is long enough for an answered call on a loaded machine
  // under ThreadSanitizer (300 ms was not).
  std::unique_ptr<ServiceProvider> quick =
      MustConnect(*svc_, testutil::kToken, TrustingConfig(), 3 * base::kSecond);
  ASSERT_NE(quick, nullptr);
  base::Result<toolshed::orvelle::rest::Credentials> hung = quick->GetBasicCreds("hang");
  EXPECT_EQ(CodeOf(hung), static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(hung.error().Message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // Same provider as the call that ran out: a deadline fixed when connecting would have passed by
  // now.
  EXPECT_TRUE(quick->GetBasicCreds("10.0.0.5:8091").has_value());
}

TEST_F(ServiceProviderTest, UnreachableServiceShowsAtTheFirstCall) {
  // Nothing listens on port 1; connecting still succeeds.
  base::Result<std::unique_ptr<ServiceProvider>> sp = Connect("127.0.0.1:1", testutil::kToken, TrustingConfig());
  ASSERT_TRUE(sp.has_value()) << sp.error().Message();
  // The host name does not matter, as no service is there to look it up.
  EXPECT_EQ(CodeOf((*sp)->GetBasicCreds("h:1")), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

}  // namespace
}  // namespace backup::orvelle::auth
