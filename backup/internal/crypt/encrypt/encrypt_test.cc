/*
 * Pins the encryption primitives from outside: exact blob bytes, round trips, error texts,
 * padding, and which cipher object a cache hands back. Inputs come from small generators, so each
 * run sees the same keys and nonces. Table tests run the calls while the table is built and
 * compare the results in a loop afterwards. The usual path is Encrypt, SeparateEncryptedParts,
 * then Decrypt with the nonce taken from the blob. Error texts are compared whole, prefixes
 * included, so rewording one in the implementation breaks a test here.
 */
#include "backup/internal/crypt/encrypt/encrypt.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace backup::crypt::encrypt {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Takes two digits per byte; an odd last digit is dropped, and std::stoi throws when a pair does
// not start with a hex digit.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Counts upwards from the first value and wraps at 256: Seq(200, 100) runs 200 to 255 in its first
// 56 bytes and goes on from 0.
Bytes Seq(uint8_t from, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

const Bytes kKey = Seq(0, 32);
const Bytes kNonce = Seq(0, 12);
// The bytes 0xf0 to 0xff share no value with kNonce, so mixing up the two would show in the
// expected blobs.
const Bytes kIV = Seq(0xf0, 16);

template <class T>
std::string ErrorText(const base::Result<T>& r) {
  // The marker "<ok>" makes an unexpected success show up as a text mismatch instead of reading an
  // error that is not there.
  return r ? "<ok>" : r.error().Message();
}

// Known answers (computed with an independent AES implementation): the blob is the unpadded
// base64 nonce, ".", and the cipher output, the GCM tag after the ciphertext.
TEST(Encrypt, BlobLayoutForBothModes) {
  base::Result<Bytes> gcm = Encrypt(kKey, B("tidewatch"), kNonce, AES256GCM, -1);
  ASSERT_TRUE(gcm) << gcm.error().Message();
  // Twelve bytes fill exactly 16 base64 characters, so this prefix would need no "=" in any case;
  // the 16-byte vector below is the one that shows padding is left off.
  Bytes want = B("AAECAwQFBgcICQoL.");
  // 25 bytes: 9 of ciphertext, as long as the plain text, then the 16-byte tag.
  Bytes out = Hex("336bb27eb284b678e5662cde29b693ac93d8dc40dfc9c94c4d");
  want.insert(want.end(), out.begin(), out.end());
  EXPECT_EQ(*gcm, want);

  base::Result<Bytes> cbc = Encrypt(kKey, B("tidewatch"), kIV, AES256CBC, -1);
  ASSERT_TRUE(cbc) << cbc.error().Message();
  want = B("8PHy8/T19vf4+fr7/P3+/w.");  // no "==" padding
  // One block: the 9 bytes of plain text are padded with 7 bytes of value 7 before encryption.
  out = Hex("75a23405878ae9a72286f87bb0017de9");
  want.insert(want.end(), out.begin(), out.end());
  EXPECT_EQ(*cbc, want);
}

TEST(Encrypt, RoundTripsThroughTheBlob) {
  struct Case {
    std::string_view algo;
    size_t key_len;
    size_t plain_len;
  };
  // The CBC lengths sit on both sides of a block boundary (15, 16, 17). Length 0 appears for GCM
  // alone, because CBC refuses an empty value.
  const std::vector<Case> cases = {
      {AES256GCM, 32, 0},  {AES256GCM, 32, 1},  {AES256GCM, 16, 100}, {AES256GCM, 24, 4096}, {AES256CBC, 32, 1},
      {AES256CBC, 32, 15}, {AES256CBC, 32, 16}, {AES256CBC, 32, 17},  {AES256CBC, 16, 33},   {AES256CBC, 24, 1000},
  };
  for (const Case& c : cases) {
    const Bytes key = Seq(7, c.key_len);
    const Bytes plain = Seq(200, c.plain_len);
    // The nonce length follows the mode, since each mode refuses the other's length.
    const Bytes nonce = Seq(1, GetNonceSize(c.algo));
    base::Result<Bytes> blob = Encrypt(key, plain, nonce, c.algo, -1);
    ASSERT_TRUE(blob) << c.algo << " " << blob.error().Message();
    // The prefix may hold any byte after the first "." (here the nonce is small values).
    base::Result<EncryptedParts> parts = SeparateEncryptedParts(*blob);
    ASSERT_TRUE(parts) << parts.error().Message();
    EXPECT_EQ(parts->nonce, nonce);
    base::Result<Bytes> back = Decrypt(key, parts->nonce, parts->cipher, c.algo, -1);
    ASSERT_TRUE(back) << c.algo << " " << back.error().Message();
    EXPECT_EQ(*back, plain) << c.algo << " key " << c.key_len << " plain " << c.plain_len;
    if (c.algo == AES256CBC) {
      // Padding adds at least one byte, so a full block gains another: 15 bytes give 16, 16 give
      // 32, and 33 give 48.
      EXPECT_EQ(parts->cipher.size(), (c.plain_len / 16 + 1) * 16);
    }
  }
}

// A wrong key, an altered byte anywhere and bad CBC padding all give one and the same error, so
// nothing tells a padding failure from another.
TEST(Decrypt, EveryAuthenticationOrPaddingFailureIsTheSame) {
  // The prefix appears twice because the mode's function adds it once and Decrypt wraps that error
  // again.
  const std::string kWant = "decryption failed: decryption failed: message authentication failed";
  // 29 bytes, so CBC pads to 32 with three bytes of value 3; the padding cases below rely on this
  // length.
  const Bytes plain = B("a hashing salt of some length");
  base::Result<Bytes> gcm = AES256GCMEncrypt(kKey, plain, kNonce, -1);
  base::Result<Bytes> cbc = AES256CBCEncrypt(kKey, plain, kIV);
  ASSERT_TRUE(gcm && cbc);
  EncryptedParts g = *SeparateEncryptedParts(*gcm);
  EncryptedParts c = *SeparateEncryptedParts(*cbc);

  std::vector<base::Result<Bytes>> results;
  Bytes tag_altered = g.cipher;
  // The tag is at the end of the cipher output, so this changes the tag and leaves the ciphertext
  // as it was.
  tag_altered.back() ^= 1;
  results.push_back(Decrypt(kKey, g.nonce, tag_altered, AES256GCM, -1));
  Bytes text_altered = g.cipher;
  text_altered[0] ^= 0x80;
  results.push_back(Decrypt(kKey, g.nonce, text_altered, AES256GCM, -1));
  results.push_back(Decrypt(Seq(1, 32), g.nonce, g.cipher, AES256GCM, -1));
  results.push_back(Decrypt(kKey, g.nonce, Bytes(15, 0), AES256GCM, -1));  // shorter than a tag
  // The last byte of the padded text becomes 0, then 17: both bad padding lengths.
  for (uint8_t to : {uint8_t{0}, uint8_t{17}}) {
    Bytes padding_altered = c.cipher;
    // CBC decryption XORs each ciphertext block into the next plain block. Of the 32 bytes, index
    // 32 - 17 = 15 ends the first block and so controls the last padding byte. XOR with 3 ^ 17 =
    // 18 turns 3 into 17; XOR with 3 ^ 0 = 3 turns it into 0. The first block decrypts to noise,
    // which the padding check does not look at.
    padding_altered[padding_altered.size() - 17] ^= static_cast<uint8_t>(3 ^ to);  // padding is 3 bytes of 3
    results.push_back(Decrypt(kKey, c.nonce, padding_altered, AES256CBC, -1));
  }
  // A wrong key gives noise that could by chance end in valid padding, so this case depends on its
  // fixed key, vector and text; changing any of them may change the outcome.
  results.push_back(Decrypt(Seq(1, 32), c.nonce, c.cipher, AES256CBC, -1));
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << "case " << i;
    EXPECT_EQ(results[i].error().Message(), kWant) << "case " << i;
    // The wrapped error must still be recognised by its cause, not just by its text.
    EXPECT_TRUE(base::Is(results[i].error(), ErrAuthenticationFailed)) << "case " << i;
  }
}

TEST(EncryptDecrypt, MalformedInputs) {
  struct Case {
    base::Result<Bytes> got;
    std::string want;
  };
  // Reduces the split to its nonce so that these cases fit the table's result type; the cases that
  // use it are all expected to fail.
  auto parts = [](std::string_view blob) -> base::Result<Bytes> {
    base::Result<EncryptedParts> p = SeparateEncryptedParts(B(blob));
    if (!p) return std::unexpected(p.error());
    return p->nonce;
  };
  // Each call has one fault and is otherwise valid, so the expected text names that fault. The
  // 15-byte CBC input is the exception: it is also no multiple of 16, and the shorter-than-a-block
  // check must answer first. Input positions in the base64 errors count from 0.
  const std::vector<Case> cases = {
      {Encrypt(kKey, B("x"), kNonce, "AES128GCM", -1), "unrecognized encryption algorithm: 'AES128GCM'"},
      {Decrypt(kKey, kNonce, B("x"), "aes256gcm", -1), "unrecognized encryption algorithm: 'aes256gcm'"},
      {Encrypt(Seq(0, 7), B("x"), kNonce, AES256GCM, -1),
       "failed to encrypt document: could not create AES cipher: invalid key size 7"},
      {Encrypt(Seq(0, 33), B("x"), kIV, AES256CBC, -1),
       "failed to encrypt document: could not create AES cipher: invalid key size 33"},
      {Encrypt(kKey, B(""), kIV, AES256CBC, -1),
       "failed to encrypt document: could not pad value: cannot pad empty value"},
      {Encrypt(kKey, B("x"), Seq(0, 16), AES256GCM, -1),
       "failed to encrypt document: invalid nonce size 16: want 12 bytes"},
      {Encrypt(kKey, B("x"), kNonce, AES256CBC, -1),
       "failed to encrypt document: invalid initialisation vector size 12: want 16 bytes"},
      {Decrypt(kKey, Seq(0, 8), Bytes(32, 0), AES256GCM, -1), "decryption failed: invalid nonce size 8: want 12 bytes"},
      {Decrypt(kKey, kIV, Bytes(15, 0), AES256CBC, -1), "decryption failed: cicpher text is shorter than block size"},
      {Decrypt(kKey, kIV, Bytes(20, 0), AES256CBC, -1),
       "decryption failed: cipher text is not a multiple of the block size"},
      {Decrypt(Seq(0, 5), kIV, Bytes(16, 0), AES256CBC, -1),
       "decryption failed: could not create AES cipher: invalid key size 5"},
      {parts("AAECAwQFBgcICQoL"), "could not get encrypted parts"},
      {parts("AAEC=AwQ.xyz"), "could not decode first encrypted part: illegal base64 data at input byte 4"},
      {parts("AA*C.xyz"), "could not decode first encrypted part: illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.got), c.want);

  // The first "." ends the prefix, whatever follows; an empty prefix is an empty nonce.
  base::Result<EncryptedParts> p = SeparateEncryptedParts(B("AAEC..x."));
  ASSERT_TRUE(p);
  // The split accepts a nonce of 3 bytes: its length is checked later, by the mode's function, as
  // the empty nonce below shows.
  EXPECT_EQ(p->nonce, Seq(0, 3));
  EXPECT_EQ(S(p->cipher), ".x.");
  EXPECT_EQ(ErrorText(Decrypt(kKey, Bytes{}, Bytes(32, 0), AES256GCM, -1)),
            "decryption failed: invalid nonce size 0: want 12 bytes");
}

TEST(EncryptAlgo, NamesAndNonceSizes) {
  EXPECT_EQ(ToEncryptAlgo("AES256GCM").value(), "AES256GCM");
  EXPECT_EQ(ToEncryptAlgo("AES256CBC").value(), "AES256CBC");
  EXPECT_EQ(ErrorText(ToEncryptAlgo("aes256cbc")),
            "unknown encryption algorithm 'aes256cbc'. Valid options are [AES256GCM, AES256CBC]");
  EXPECT_EQ(GetNonceSize(AES256GCM), 12u);
  EXPECT_EQ(GetNonceSize(AES256CBC), 16u);
  // Zero is the answer for an unknown name; there is no error to test for.
  EXPECT_EQ(GetNonceSize("AES128GCM"), 0u);
}

TEST(Pkcs7, PadAndStrip) {
  base::Result<Bytes> full = pkcs7pad(Seq(1, 16), 16);
  ASSERT_TRUE(full);
  Bytes want = Seq(1, 16);
  // The first 16 is the count and the second the value: a full block gains a whole block of
  // padding, so that stripping can tell padding from data.
  want.insert(want.end(), 16, 16);
  EXPECT_EQ(*full, want);
  base::Result<Bytes> five = pkcs7pad(Seq(1, 5), 16);
  ASSERT_TRUE(five);
  want = Seq(1, 5);
  // 16 - 5 = 11 bytes, each of value 11.
  want.insert(want.end(), 11, 11);
  EXPECT_EQ(*five, want);
  EXPECT_EQ(pkcs7strip(*five, 16).value(), Seq(1, 5));
  EXPECT_EQ(pkcs7strip(*full, 16).value(), Seq(1, 16));

  // Builds one 16-byte block that ends in the given bytes. The filler 9 differs from all the
  // padding values tried, so it cannot pass for padding.
  auto ending = [](std::vector<uint8_t> tail) {
    Bytes b(16 - tail.size(), 9);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    base::Result<Bytes> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {pkcs7pad(Seq(1, 3), 0), "invalid blocksize '0'"},
      {pkcs7pad(Seq(1, 3), 256), "invalid blocksize '256'"},  // a pad byte could not say 256
      {pkcs7pad({}, 16), "cannot pad empty value"},
      {pkcs7strip(Seq(1, 16), -1), "invalid blocksize '-1'"},
      {pkcs7strip({}, 16), "invalid data length for PKCS7 padding"},
      {pkcs7strip(Seq(1, 15), 16), "invalid data length for PKCS7 padding"},
      {pkcs7strip(ending({0}), 16), "invalid padding length '0'"},
      {pkcs7strip(ending({17}), 16), "invalid padding length '17'"},
      {pkcs7strip(ending({3, 3, 2}), 16), "invalid padding"},
      {pkcs7strip(ending({2, 3, 3}), 16), "invalid padding"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.got), c.want);
  // The last byte 3 removes three bytes; the 2 before them is data and stays, leaving 13 bytes.
  want = Bytes(12, 9);
  want.push_back(2);
  EXPECT_EQ(pkcs7strip(ending({2, 3, 3, 3}), 16).value(), want);
}

TEST(CipherBlockCache, SlotsAreFilledOnceAndReused) {
  CipherBlockCache none;
  // Compares object identity. Both pointers live until the comparison ends, so the second cipher
  // cannot be given the first one's address.
  EXPECT_NE(none.GetGCMBlock(3, kKey).value(), none.GetGCMBlock(3, kKey).value());

  CipherBlockCache cache(4);
  std::shared_ptr<const GCM> first = cache.GetGCMBlock(2, kKey).value();
  // The slot is not rebuilt for another key: a vBucket keeps its key.
  EXPECT_EQ(cache.GetGCMBlock(2, Seq(9, 32)).value(), first);
  // The value -1 goes past the slots even when there are some, while -2 further down is refused
  // like any other number outside 0 to 3.
  EXPECT_NE(cache.GetGCMBlock(-1, kKey).value(), first);
  EXPECT_NE(cache.GetGCMBlock(3, kKey).value(), first);
  EXPECT_EQ(ErrorText(cache.GetGCMBlock(4, kKey)), "vBucket 4 is outside the cipher cache's 4 slots");
  EXPECT_EQ(ErrorText(cache.GetGCMBlock(-2, kKey)), "vBucket -2 is outside the cipher cache's 4 slots");
  EXPECT_EQ(ErrorText(cache.GetGCMBlock(0, Seq(0, 20))), "could not create AES cipher: invalid key size 20");
  EXPECT_TRUE(cache.GetGCMBlock(0, kKey));  // a failed fill leaves the slot empty
}

TEST(CipherBlockCache, SharedSlotsAcrossThreads) {
  CipherBlockCache cache(2);
  std::vector<std::thread> threads;
  // One counter per thread, in separate int elements, so the threads can write without a lock.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Four threads share each slot and may race to fill it; each must get a working cipher.
        base::Result<std::shared_ptr<const GCM>> gcm = cache.GetGCMBlock(t % 2, kKey);
        if (!gcm) return;
        base::Result<Bytes> sealed = (*gcm)->Seal(kNonce, B("x"));
        if (sealed && (*gcm)->Open(kNonce, *sealed).value_or(Bytes{}) == B("x")) ++ok[static_cast<std::size_t>(t)];
      }
    });
  // The counters may be read only after every thread has been joined.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(8, 50));
}

}  // namespace
}  // namespace backup::crypt::encrypt
