/*
 * Checks the password authenticator directly, and the core client's adapter through a scripted
 * authenticator behind it. The adapter test shares that scripted object with the wrapper, so it
 * can set the answers before a call and read the recorded request after it. Successful lookups
 * come first, because an error once set makes both lookups fail.
 */
#include "plover/auth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plover {
namespace {

TEST(PasswordAuthenticatorTest, OnePairForEveryRequestAndNoCertificate) {
  // The blank user and password must still give one pair, not an empty list.
  for (const auto& [user, pass] : std::vector<std::pair<std::string, std::string>>{{"alice", "s3cret"}, {"", ""}}) {
    PasswordAuthenticator auth(user, pass);
    auto creds = auth.Credentials({.service = quillon::QervaService, .endpoint = "127.0.0.1:8093"});
    ASSERT_TRUE(creds);
    ASSERT_EQ(creds->size(), 1u);
    EXPECT_EQ((*creds)[0].username, user);
    EXPECT_EQ((*creds)[0].password, pass);
    auto cert = auth.Certificate({.service = quillon::MemdService, .endpoint = "127.0.0.1:11210"});
    ASSERT_TRUE(cert);
    // Having no certificate is a success that holds a null pointer, not an error.
    EXPECT_EQ(*cert, nullptr);
    EXPECT_TRUE(auth.SupportsTLS());
    EXPECT_TRUE(auth.SupportsNonTLS());
  }
}

// Records what it was asked and answers as told.
class ScriptedAuthenticator final : public Authenticator {
 public:
  base::Result<std::shared_ptr<const toolshed::http::tls::Certificate>> Certificate(
      const AuthCertRequest& req) override {
    // Stored before the error check, so a failing call records its request too.
    certReq = req;
    if (err) return std::unexpected(err);
    return nullptr;
  }
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest& req) override {
    credsReq = req;
    if (err) return std::unexpected(err);
    return pairs;
  }
  // Differs from SupportsTLS, so an adapter that swapped the two would be caught.
  bool SupportsNonTLS() override { return false; }
  bool SupportsTLS() override { return true; }

  std::vector<UserPassPair> pairs;
  base::Error err;
  AuthCredsRequest credsReq;
  AuthCertRequest certReq;
};

TEST(CoreAuthWrapperTest, ForwardsRequestsAndAnswersUnchanged) {
  auto inner = std::make_shared<ScriptedAuthenticator>();
  // Two different pairs, so a dropped or reordered one shows up.
  inner->pairs = {{.username = "a", .password = "1"}, {.username = "b", .password = "2"}};
  coreAuthWrapper wrapper(inner);

  auto creds = wrapper.Credentials({.service = quillon::FtsService, .endpoint = "127.0.0.1:8094"});
  ASSERT_TRUE(creds);
  ASSERT_EQ(creds->size(), 2u);
  EXPECT_EQ((*creds)[0].username, "a");
  EXPECT_EQ((*creds)[1].password, "2");
  EXPECT_EQ(inner->credsReq.service, quillon::FtsService);
  EXPECT_EQ(inner->credsReq.endpoint, "127.0.0.1:8094");

  ASSERT_TRUE(wrapper.Certificate({.service = quillon::MgmtService, .endpoint = "127.0.0.1:8091"}));
  EXPECT_EQ(inner->certReq.service, quillon::MgmtService);
  EXPECT_EQ(inner->certReq.endpoint, "127.0.0.1:8091");
  EXPECT_TRUE(wrapper.SupportsTLS());
  EXPECT_FALSE(wrapper.SupportsNonTLS());

  // Takes effect on the wrapper's next call, and wins over the pairs still set.
  inner->err = base::Error::New("vault sealed");
  auto failed = wrapper.Credentials({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), inner->err);
  auto failedCert = wrapper.Certificate({});
  ASSERT_FALSE(failedCert);
  EXPECT_EQ(failedCert.error(), inner->err);
}

}  // namespace
}  // namespace plover
