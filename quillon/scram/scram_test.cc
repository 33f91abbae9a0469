#include "quillon/scram/scram.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace quillon::scram {
namespace {

// One exchange of RFC 5802 (SHA-1) or RFC 7677 (SHA-256): user "user", password "pencil".
struct Exchange {
  const char* name;
  HashFunc hash;
  const char* client_nonce;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

const Exchange kRFC5802 = {"SHA1", EVP_sha1, "fyko+d2lbbFgONRv9qkxdawL",
                           "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
                           "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
                           "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};
const Exchange kRFC7677 = {
    "SHA256", EVP_sha256, "rOprNGfwEbeRWgbNEkqO",
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};

// A client of the RFC 5802 exchange that has sent its first message.
Client Started(const Exchange& x = kRFC5802) {
  Client c(x.hash, "user", "pencil");
  c.SetNonce(x.client_nonce);
  EXPECT_TRUE(c.Step(""));
  return c;
}

// A client of the RFC 5802 exchange that has sent its final message.
Client Finishing() {
  Client c = Started();
  EXPECT_TRUE(c.Step(kRFC5802.server_first)) << c.Err().Message();
  return c;
}

TEST(ScramTest, RFCExchangesByteForByte) {
  for (const Exchange& x : {kRFC5802, kRFC7677}) {
    SCOPED_TRACE(x.name);
    Client c(x.hash, "user", "pencil");
    c.SetNonce(x.client_nonce);
    ASSERT_TRUE(c.Step(""));
    EXPECT_EQ(c.Out(), std::string("n,,n=user,r=") + x.client_nonce);
    ASSERT_TRUE(c.Step(x.server_first)) << c.Err().Message();
    EXPECT_EQ(c.Out(), x.client_final);
    EXPECT_FALSE(c.Step(x.server_final));
    EXPECT_FALSE(c.Err()) << c.Err().Message();
    EXPECT_EQ(c.Out(), "");
    // Over: a fourth step does nothing.
    EXPECT_FALSE(c.Step(x.server_final));
    EXPECT_EQ(c.Out(), "");
    EXPECT_FALSE(c.Err());
  }
}

TEST(ScramTest, FirstMessageEscapesUserAndDrawsEightCharacterNonce) {
  Client a(EVP_sha512, "x,y=z", "pw");
  ASSERT_TRUE(a.Step(""));
  const std::string first(a.Out());
  const std::string prefix = "n,,n=x=2Cy=3Dz,r=";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const std::string nonce = first.substr(prefix.size());
  EXPECT_EQ(nonce.size(), 8u) << nonce;
  EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos)
      << nonce;

  Client b(EVP_sha512, "x,y=z", "pw");
  ASSERT_TRUE(b.Step(""));
  EXPECT_NE(b.Out(), a.Out()) << "the nonce is drawn afresh";
}

TEST(ScramTest, MalformedServerFirstMessages) {
  const std::string nonce = kRFC5802.client_nonce;
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kRFC5802.server_first + std::string(",x=1"),
       "expected 3 fields in first SCRAM-SHA-1 server message, got 4: \"" + std::string(kRFC5802.server_first) +
           ",x=1\""},
      {"", "expected 3 fields in first SCRAM-SHA-1 server message, got 1: \"\""},
      // The field tests run nonce, salt, iteration count.
      {"x=1,y=2,z=3", "server sent an invalid SCRAM-SHA-1 nonce: \"x=1\""},
      {"r=" + nonce + ",y=2,z=3", "server sent an invalid SCRAM-SHA-1 salt: \"y=2\""},
      {"r=" + nonce + ",s=QSXCR+Q6sek8bf92,z=3", "server sent an invalid SCRAM-SHA-1 iteration count: \"z=3\""},
      {"r=other,s=!!,i=abc",
       "server SCRAM-SHA-1 nonce is not prefixed by client nonce: got \"other\", want \"" + nonce + "\"+\"...\""},
      {"r=" + nonce + "xyz,s=!!,i=4096", "cannot decode SCRAM-SHA-1 salt sent by server: \"s=!!\""},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=abc", "server sent an invalid SCRAM-SHA-1 iteration count: \"i=abc\""},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=", "server sent an invalid SCRAM-SHA-1 iteration count: \"i=\""},
      // Counts below 1, and above the limit (whose salting would outlast any deadline), are
      // refused, whatever their width.
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=99999999999999999999",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=99999999999999999999\""},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=0", "server sent an invalid SCRAM-SHA-1 iteration count: \"i=0\" (below 1)"},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=-3", "server sent an invalid SCRAM-SHA-1 iteration count: \"i=-3\" (below 1)"},
      // Below the 32-bit range: not wrapped into a count near 2^31.
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=-2147483649",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=-2147483649\" (below 1)"},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=-4294967295",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=-4294967295\" (below 1)"},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=100001",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=100001\" (above 100000)"},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=2147483647",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=2147483647\" (above 100000)"},
      {"r=" + nonce + "xyz,s=QSXCR+Q6sek8bf92,i=2147483648",
       "server sent an invalid SCRAM-SHA-1 iteration count: \"i=2147483648\" (above 100000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Client client = Started();
    EXPECT_FALSE(client.Step(c.in));
    EXPECT_EQ(client.Err().Message(), c.want);
    EXPECT_EQ(client.Out(), "");
    // Ended: the next step does nothing, even with a good message.
    EXPECT_FALSE(client.Step(kRFC5802.server_first));
    EXPECT_EQ(client.Out(), "");
    EXPECT_EQ(client.Err().Message(), c.want);
  }
}

TEST(ScramTest, ServerFirstEdgesThatAreAccepted) {
  const std::string head = fmt::format("r={}", kRFC5802.client_nonce);
  // No server part of the nonce.
  Client bare = Started();
  EXPECT_TRUE(bare.Step(head + ",s=QSXCR+Q6sek8bf92,i=4096")) << bare.Err().Message();
  EXPECT_TRUE(bare.Out().starts_with("c=biws," + head + ",p=")) << bare.Out();

  // The limit itself is accepted; a count of 1 salts with one HMAC (the proof worked out apart
  // from this code).
  Client at_limit = Started();
  EXPECT_TRUE(at_limit.Step(head + "xyz,s=QSXCR+Q6sek8bf92,i=" + std::to_string(kMaxIterations))) << at_limit.Err().Message();
  Client one = Started();
  EXPECT_TRUE(one.Step(head + "xyz,s=QSXCR+Q6sek8bf92,i=1")) << one.Err().Message();
  EXPECT_EQ(one.Out(), "c=biws," + head + "xyz,p=nMmGMi5RDp9uz9ExdJJaaCyF1oY=");
}

TEST(ScramTest, ServerFinalMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string good = kRFC5802.server_final;
  const std::vector<Case> cases = {
      {good + ",x=1", "unsupported SCRAM-SHA-1 final message from server: \"" + good + ",x=1\""},
      {"e=invalid-proof", "SCRAM-SHA-1 authentication error: invalid-proof"},
      {"v=rmF9pqV8S7suAoZWja4dJRkFsKQ", "cannot authenticate SCRAM-SHA-1 server signature: \"rmF9pqV8S7suAoZWja4dJRkFsKQ\""},
      {"v=", "cannot authenticate SCRAM-SHA-1 server signature: \"\""},
      {"", "unsupported SCRAM-SHA-1 final message from server: \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Client client = Finishing();
    EXPECT_FALSE(client.Step(c.in));
    EXPECT_EQ(client.Err().Message(), c.want);
  }
  // The signature of the SHA-256 exchange under SHA-1's name: the same check whatever the hash.
  Client sha256 = Started(kRFC7677);
  ASSERT_TRUE(sha256.Step(kRFC7677.server_first));
  EXPECT_FALSE(sha256.Step(good));
  EXPECT_EQ(sha256.Err().Message(), "cannot authenticate SCRAM-SHA-1 server signature: \"rmF9pqV8S7suAoZWja4dJRkFsKQ=\"");
}

}  // namespace
}  // namespace quillon::scram
