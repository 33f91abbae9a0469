/*
 * Builds configurations with NewConfig from fixture files and checks both what is built and the
 * exact text and type of each failure. The suite makes one directory of certificates and keys,
 * which the tests reach by file name through File and CertKey and only read, so they can run in
 * any order. Because messages are compared whole, rewording an error or adding a wrapping stage
 * breaks tests here, while the base::Is and base::As checks cover what callers can test for. The
 * last test needs no fixture files and runs the PEM decoder on text of its own.
 */
#include "toolshed/http/tls/tls.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "toolshed/http/tls/pem.h"
#include "toolshed/testutil/test_certs.h"

namespace toolshed::http::tls {
namespace {

// Certificates made at test time by testdata/make_certs.sh.
class TLSTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as the fixtures are shared. ASSERT_TRUE returns from this function at
  // once on failure, so dir_ is then left empty.
  static void SetUpTestSuite() {
    tmp_ = new toolshed::testutil::TestCerts("tw-tls-test");
    ASSERT_TRUE(tmp_->ok());
    dir_ = tmp_->path();
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  // Binary mode matters because some fixtures are DER or PKCS#12, whose bytes must arrive
  // unchanged. A missing file records a failure with its name but does not stop the test, which
  // goes on with an empty string.
  static std::string File(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Sets both optionals, so Validate's rules on a missing certificate or key cannot apply. The
  // default empty password counts as none given.
  static ConfigOptions CertKey(const std::string& cert, const std::string& key, std::string password = "") {
    return ConfigOptions{.client_cert = File(cert), .client_key = File(key), .password = std::move(password)};
  }

  // A result that was built by mistake has no error to ask, so it reads as "<built>" and the
  // comparison fails with a clear text.
  static std::string ErrorText(const base::Result<Config>& r) { return r ? "<built>" : r.error().Message(); }

  static toolshed::testutil::TestCerts* tmp_;
  static std::string dir_;
};
toolshed::testutil::TestCerts* TLSTest::tmp_ = nullptr;
std::string TLSTest::dir_;

// Prefix of failures in the client certificate, its key and the client authorities. Validate's
// errors come without it, and root authorities have a prefix of their own.
const std::string kPopulate = "failed to populate client certificate: ";

TEST_F(TLSTest, ValidateRejectsInconsistentOptionsUnwrapped) {
  struct Case {
    ConfigOptions opts;
    std::string want;
  };
  // The third case pins which rule applies: a key is present, so the rule on a password with
  // neither certificate nor key passes and the one on a key without certificate answers.
  const Case cases[] = {
      {{.password = "x"}, "password provided without a client cert/key"},
      {{.client_key = "k"}, "client key provided without a certificate"},
      {{.client_key = "k", .password = "x"}, "client key provided without a certificate"},
      {{.client_cert = "c"}, "client cert/key file provided without a password; expect an encrypted PKCS#12 file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.opts.Validate().Message(), c.want);
    EXPECT_EQ(ErrorText(NewConfig(c.opts)), c.want);
  }
  // Empty options are valid. They give no certificate and a null root_cas, which stands for the
  // system's roots rather than for an empty pool.
  EXPECT_TRUE(ConfigOptions{}.Validate().IsNil());
  base::Result<Config> empty = NewConfig({});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->certificates.empty());
  EXPECT_EQ(empty->root_cas, nullptr);
}

TEST_F(TLSTest, PlainKeysOfEveryFormInstallOneMatchingCertificate) {
  struct Case {
    std::string cert, key;
  };
  // One certificate is paired with several encodings of its key, so a difference in the outcome
  // can only come from reading the key.
  for (const Case& c : {Case{"client.pem", "client.key"}, Case{"client.pem", "client-pkcs1.key"},
                        Case{"ec.pem", "ec.key"}, Case{"ec.pem", "ec.pkcs8.key"}, Case{"ed25519.pem", "ed25519.key"}}) {
    base::Result<Config> config = NewConfig(CertKey(c.cert, c.key));
    ASSERT_TRUE(config) << c.key << ": " << config.error().Message();
    ASSERT_EQ(config->certificates.size(), 1u);
    const Certificate& cert = config->certificates.front();
    EXPECT_EQ(cert.chain_der.size(), 1u);

    // The PEM forms read back as the same certificate and key.
    BIO* bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    // Passing neither callback nor password works because key_pem must be unencrypted; for an
    // encrypted key OpenSSL's default callback would prompt on the terminal. The returned key
    // belongs to the test, hence the EVP_PKEY_free below.
    EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(back, nullptr) << c.key;
    // Compared with 1 and not just tested for truth, since EVP_PKEY_eq returns negative values for
    // keys of different types or an unsupported comparison.
    EXPECT_EQ(EVP_PKEY_eq(back, cert.private_key.get()), 1) << c.key;
    EVP_PKEY_free(back);
    // Byte equality holds only while the fixture consists of nothing but certificate blocks, laid
    // out as the encoder writes them.
    EXPECT_EQ(cert.chain_pem, File(c.cert));
  }
}

TEST_F(TLSTest, KeyOfAnotherCertificateDoesNotMatch) {
  // ec.key loads with ec.pem in the test above, so it is a readable key and the failure comes from
  // comparing it with the leaf.
  for (std::string key : {"wrong.key", "ec.key"}) {
    base::Result<Config> config = NewConfig(CertKey("client.pem", key));
    ASSERT_FALSE(config) << key;
    EXPECT_TRUE(base::Is(config.error(), ErrInvalidPublicPrivateKeyPair));
    EXPECT_EQ(config.error().Message(), kPopulate + "private key does not match public key");
  }
}

// A password that decrypts nothing is an error unless ignore_unused_password is set; the same
// inputs then build.
TEST_F(TLSTest, PasswordWithPlainKey) {
  base::Result<Config> unused = NewConfig(CertKey("client.pem", "client.key", "secret"));
  ASSERT_FALSE(unused);
  EXPECT_TRUE(base::Is(unused.error(), ErrPasswordProvidedButUnused));
  EXPECT_EQ(unused.error().Message(), kPopulate + "failed to parse key: " + ErrPasswordProvidedButUnused.Message());

  ConfigOptions ignore = CertKey("client.pem", "client.key", "secret");
  ignore.ignore_unused_password = true;
  base::Result<Config> config = NewConfig(ignore);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->certificates.size(), 1u);
}

// A wrong password and a missing one fail differently: the first gives the sentinel, the second a
// ParseCertKeyError, as nothing tells the parser that decryption was wanted.
TEST_F(TLSTest, EncryptedPKCS8Keys) {
  for (std::string key : {"client-enc.key", "client-enc.der"}) {
    base::Result<Config> config = NewConfig(CertKey("client.pem", key, "secret"));
    ASSERT_TRUE(config) << key << ": " << config.error().Message();
    EXPECT_EQ(config->certificates.size(), 1u);

    base::Result<Config> wrong = NewConfig(CertKey("client.pem", key, "not-it"));
    ASSERT_FALSE(wrong) << key;
    EXPECT_TRUE(base::Is(wrong.error(), ErrInvalidPasswordInputDataOrKey)) << key;
    EXPECT_EQ(wrong.error().Message(), kPopulate + "failed to parse key: failed to parse encrypted private key: " +
                                           ErrInvalidPasswordInputDataOrKey.Message());
  }

  base::Result<Config> no_password = NewConfig(CertKey("client.pem", "client-enc.key"));
  ASSERT_FALSE(no_password);
  const ParseCertKeyError* pe = base::As<ParseCertKeyError>(no_password.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->what, "private key");
  // With password false the text says "no password" and suggests "encrypted"; with true it says
  // "with password" and suggests "unencrypted", as in the PKCS#12 test below.
  EXPECT_EQ(no_password.error().Message(),
            kPopulate + "failed to parse key: failed to parse private key (with no password provided), perhaps the "
                        "type/format is invalid, unsupported or encrypted");
}

TEST_F(TLSTest, PKCS12Bundles) {
  for (std::string file : {"client.p12", "client-legacy.p12"}) {
    // Leaving client_key unset while giving a password is what makes client_cert be read as a
    // PKCS#12 file.
    base::Result<Config> config = NewConfig({.client_cert = File(file), .password = "secret"});
    ASSERT_TRUE(config) << file << ": " << config.error().Message();
    ASSERT_EQ(config->certificates.size(), 1u);
    const Certificate& cert = config->certificates.front();
    // The bundle must yield both certificates in the order of client-chain.pem, leaf first,
    // whatever order its bags have.
    EXPECT_EQ(cert.chain_pem, File("client-chain.pem")) << file;
    ASSERT_EQ(cert.chain.size(), 2u);

    base::Result<Config> wrong = NewConfig({.client_cert = File(file), .password = "not-it"});
    ASSERT_FALSE(wrong) << file;
    EXPECT_TRUE(base::Is(wrong.error(), ErrInvalidPasswordInputDataOrKey));
    EXPECT_EQ(wrong.error().Message(), kPopulate + "failed to parse certificates: failed to parse PEM blocks: " +
                                           ErrInvalidPasswordInputDataOrKey.Message());
  }

  // Something that is no PKCS#12 file at all reads as no certificates.
  base::Result<Config> garbage = NewConfig({.client_cert = File("client.key"), .password = "secret"});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(),
            kPopulate + "failed to parse certificates: failed to parse certificates (with password provided), perhaps "
                        "the type/format is invalid, unsupported or unencrypted");
}

TEST_F(TLSTest, CertificateFilesAndChains) {
  // The key is valid here, yet the error is about certificates: they are parsed first, and a PEM
  // block of another type does not count as one.
  base::Result<Config> key_only = NewConfig(CertKey("client.key", "client.key"));
  ASSERT_FALSE(key_only);
  EXPECT_EQ(key_only.error().Message(),
            kPopulate + "failed to parse certificates: failed to parse certificates (with no password provided), "
                        "perhaps the type/format is invalid, unsupported or encrypted");

  // Text around the blocks is skipped; the chain keeps its order.
  base::Result<Config> chain = NewConfig(CertKey("client-chain-text.pem", "client.key"));
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(chain->certificates.front().chain_pem, File("client-chain.pem"));
}

TEST_F(TLSTest, AuthorityPools) {
  const std::string ca = File("ca.pem");

  // The authorities are valid, but with client certificates not requested and server verification
  // off neither pool is loaded.
  base::Result<Config> ignored = NewConfig({.client_cas = ca, .root_cas = ca, .no_ssl_verify = true});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->client_cas, nullptr);
  EXPECT_EQ(ignored->root_cas, nullptr);
  EXPECT_TRUE(ignored->insecure_skip_verify);

  base::Result<Config> loaded = NewConfig({.client_auth_type = ClientAuthType::RequireAndVerifyClientCert,
                                           .client_cas = ca + File("other-ca.pem"),
                                           .root_cas = File("client-chain-text.pem")});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_NE(loaded->client_cas, nullptr);
  EXPECT_EQ(loaded->client_cas->size(), 2u);
  EXPECT_FALSE(loaded->client_cas->system_roots());
  ASSERT_NE(loaded->root_cas, nullptr);
  // The size counts the two added certificates only; the system's roots show in system_roots()
  // alone.
  EXPECT_EQ(loaded->root_cas->size(), 2u);
  EXPECT_TRUE(loaded->root_cas->system_roots());
  EXPECT_EQ(loaded->root_cas->pem(), File("client-chain.pem"));

  const std::string no_certs =
      "failed to parse certificates (with no password provided), perhaps the type/format is invalid, unsupported or "
      "encrypted";
  EXPECT_EQ(ErrorText(NewConfig({.root_cas = File("client.key")})),
            "failed to populate root certificate authorities: " + no_certs);
  // Client authorities are parsed even for a policy that merely requests a certificate, so junk
  // fails the build.
  EXPECT_EQ(ErrorText(NewConfig({.client_auth_type = ClientAuthType::RequestClientCert, .client_cas = "junk"})),
            kPopulate + no_certs);
}

// Of five blocks only A and B survive. BAD has characters outside base64, MISMATCH ends under
// another label and C has no END line; each is dropped without losing the good blocks after it.
TEST(PEM, BlocksAmongTextAndMalformedBlocks) {
  const std::string text =
      "intro\n"
      "-----BEGIN A-----\nYWJj\n-----END A-----\n"
      "-----BEGIN BAD-----\n!!!!\n-----END BAD-----\n"
      "-----BEGIN MISMATCH-----\nYWJj\n-----END OTHER-----\n"
      "between\n"
      "-----BEGIN B-----\nProc-Type: 4,ENCRYPTED\n\nZGVm\n-----END B-----\n"
      "-----BEGIN C-----\nZ2hp";
  std::vector<PemBlock> blocks = DecodeAllPEM(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].bytes, "abc");
  EXPECT_EQ(blocks[1].type, "B");
  EXPECT_EQ(blocks[1].headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(blocks[1].bytes, "def");
  // 100 bytes make 136 base64 characters, more than the 64 of a full PEM line, so the round trip
  // also covers bodies of several lines. If no block came back, at(0) would throw and fail the
  // test.
  EXPECT_EQ(DecodeAllPEM(EncodePEM("X", std::string(100, 'z'))).at(0).bytes, std::string(100, 'z'));
}

}  // namespace
}  // namespace toolshed::http::tls
