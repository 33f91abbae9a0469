/*
 * Drives key derivation, the passphrase verifier, validation and the hashing salt through the
 * Options record and the free functions, and pins exact error texts as well as results. Expected
 * keys are fixed constants for fixed inputs, while random salts are judged by size, by freshness
 * and by whether a later call can use them. Cases share a fixed salt, low-cost derivation settings
 * and helpers that turn outcomes into strings. The hashing-salt case goes through JSON between
 * writing and reading, as a stored configuration would. Cases keep no state between them, so they
 * can run in any order.
 */
#include "backup/internal/crypt/kms/kms.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"

namespace backup::crypt::kms {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Two lower-case digits per byte, leading zero kept, so a 32-byte key gives 64 characters and a
// mismatch prints as readable text.
std::string Hex(const Bytes& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}
// Success becomes "<ok>", so success and failure can be compared as plain strings in one table. A
// Result is true when it holds a value.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? "<ok>" : r.error().Message();
}
// An Error is true when it holds a failure, the opposite of a Result. That is why
// EXPECT_FALSE(o.Valid()) below asserts success.
std::string ErrorText(const base::Error& e) { return e ? e.Message() : "<ok>"; }

// Sixteen bytes, above the 8-byte minimum that Argon2 sets for a salt.
const Bytes kSalt = B("0123456789abcdef");
// Cheap settings, so that the tests stay fast under the sanitizers.
const PBKDFOptions kFastPBKDF{"HMAC256", 1000, 32};
// One pass, 64 KiB, two threads, a 16-byte key. Two threads need at least 16 KiB, so the memory
// setting is accepted.
const ArgonOptions kFastArgon{1, 64, 2, 16};

// Both option sets are filled, so one record serves either derivation. The passphrase, verifier
// and salts stay empty until a test sets them.
Options PassphraseOptions(std::string_view derivation) {
  Options o;
  o.type = KMSPassphrase;
  o.encrypt_algo = encrypt::AES256GCM;
  o.derivation_algo = derivation;
  o.pbkdf_options = kFastPBKDF;
  o.argon_options = kFastArgon;
  return o;
}

// Known answers from independent implementations (RFC 7914's PBKDF2-HMAC-SHA256 vectors, the
// Argon2 reference test vector).
TEST(Derivation, KnownAnswers) {
  // One iteration checks the first HMAC round alone; the 4096-iteration case below also checks the
  // chaining of rounds.
  EXPECT_EQ(Hex(PBKDF2("password", B("salt"), PBKDFOptions{"HMAC256", 1, 32}).value()),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(Hex(PBKDF2("password", B("salt"), PBKDFOptions{"HMAC256", 4096, 32}).value()),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  EXPECT_EQ(Hex(Argon2("password", B("somesalt"), ArgonOptions{2, 65536, 1, 32}).value()),
            "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  // The two-thread setting covers more than one lane, and its 16-byte key shows as 32 hex digits.
  EXPECT_EQ(Hex(Argon2("correct horse", kSalt, kFastArgon).value()), "366642cdef5b279a1e6be562195a5d1e");

  // Absent options are the defaults (310000 iterations; time 2, 15 MiB, one thread), through
  // DerivePassphrase's base64.
  Options o;
  o.derivation_algo = DerivationPBKDF2;
  EXPECT_EQ(DerivePassphrase("correct horse", kSalt, o).value(), "dbgVSA5AItLzTRhCLP+BlM7cuUh0Ql9nISpn2cpDIqS=");
  o.derivation_algo = DerivationArgon2ID;
  EXPECT_EQ(DerivePassphrase("correct horse", kSalt, o).value(), "BiEtPsv8CO2nhvnKKbGFB84IIDpNioE/OOA8ncwLWDB=");
}

TEST(Derivation, RefusedSettings) {
  Options other;
  other.derivation_algo = "SCRYPT";
  // Rows break one setting at a time, so the message can only come from that setting. The 4 KiB
  // row passes the zero checks and is refused by the Argon2 library itself (one thread needs 8
  // KiB), hence its different wording.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ErrorText(PBKDF2("p", kSalt, PBKDFOptions{"HMAC512", 1, 32})), "invalid hash function 'HMAC512'"},
      {ErrorText(PBKDF2("p", kSalt, PBKDFOptions{"HMAC256", 0, 32})), "invalid PBKDF2 iteration count 0"},
      {ErrorText(PBKDF2("p", kSalt, PBKDFOptions{"HMAC256", 1, -1})), "invalid PBKDF2 key length -1"},
      {ErrorText(Argon2("p", kSalt, ArgonOptions{0, 64, 1, 32})), "invalid Argon2 time 0"},
      {ErrorText(Argon2("p", kSalt, ArgonOptions{1, 64, 0, 32})), "invalid Argon2 thread count 0"},
      {ErrorText(Argon2("p", kSalt, ArgonOptions{1, 64, 1, 0})), "invalid Argon2 key length 0"},
      {ErrorText(Argon2("p", kSalt, ArgonOptions{1, 4, 1, 32})), "Argon2 failed: Memory cost is too small"},
      {ErrorText(DerivePassphrase("p", kSalt, other)), "unknown derivation algorithm 'SCRYPT'"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(GenerateRandomSalt, SizesAndFreshness) {
  EXPECT_EQ(ErrorText(GenerateRandomSalt(0)), "salt size has to be bigger than 0");
  EXPECT_EQ(ErrorText(GenerateRandomSalt(-4)), "salt size has to be bigger than 0");
  // A set drops duplicates, so four members at the end mean four different salts. With 16 random
  // bytes a chance repeat is negligible.
  std::set<Bytes> seen;
  for (int i = 0; i < 4; ++i) seen.insert(GenerateRandomSalt(16).value());
  EXPECT_EQ(seen.size(), 4u);
  // Decoded before measuring, because the size counts random bytes and not characters: 16 bytes
  // take 24 characters of base64.
  EXPECT_EQ(base::Base64Decode(GenerateRandomStrSalt(16).value()).value().size(), 16u);
}

TEST(Passphrase, SecureThenConfirm) {
  for (std::string_view derivation : {DerivationPBKDF2, DerivationArgon2ID}) {
    Options o = PassphraseOptions(derivation);
    o.raw_passphrase = "correct horse";
    ASSERT_FALSE(o.SecurePassphrase()) << derivation;
    // A 16-byte salt is 22 base64 characters plus "==". The key's length is left open because it
    // follows the settings: 32 bytes give 44 characters for PBKDF2 here, 16 bytes give 24 for
    // Argon2id.
    EXPECT_TRUE(std::regex_match(o.passphrase, std::regex("salt=[A-Za-z0-9+/]{22}==,key=[A-Za-z0-9+/=]+")))
        << o.passphrase;
    // This is the encryption salt, a field of its own beside the salt inside the verifier.
    EXPECT_EQ(base::Base64Decode(o.salt).value().size(), 16u);
    EXPECT_FALSE(o.ConfirmPassphrase("correct horse"));
    EXPECT_EQ(ErrorText(o.ConfirmPassphrase("correct horsf")), "passphrase does not match");
    EXPECT_EQ(ErrorText(o.ConfirmPassphrase("")), "passphrase does not match");
    EXPECT_FALSE(o.Valid());

    // Fresh salts every time.
    Options again = o;
    // The copy still carries raw_passphrase. A second success therefore also shows that the first
    // call did not clear it, since an empty one is refused.
    ASSERT_FALSE(again.SecurePassphrase());
    EXPECT_NE(again.passphrase, o.passphrase);
    EXPECT_NE(again.salt, o.salt);
  }
}

TEST(Passphrase, Failures) {
  // Everything but raw_passphrase is set, so the refusal can only be about the missing passphrase.
  Options empty = PassphraseOptions(DerivationPBKDF2);
  EXPECT_EQ(ErrorText(empty.SecurePassphrase()), "passphrase is required");

  Options unknown = PassphraseOptions("SCRYPT");
  unknown.raw_passphrase = "p";
  EXPECT_EQ(ErrorText(unknown.SecurePassphrase()),
            "could not secure passphrase: unknown derivation algorithm 'SCRYPT'");
  EXPECT_FALSE(unknown.salt.empty());  // set before the derivation failed
  EXPECT_TRUE(unknown.passphrase.empty());

  // Builds a record around a hand-written verifier and tries the passphrase "p", returning the
  // outcome as text.
  auto confirm = [](std::string_view type, std::string verifier, std::string_view derivation = DerivationPBKDF2) {
    Options o = PassphraseOptions(derivation);
    o.type = type;
    o.passphrase = std::move(verifier);
    return ErrorText(o.ConfirmPassphrase("p"));
  };
  // The verifier is well formed here, so the method type alone causes the refusal.
  EXPECT_EQ(confirm("cloud", "salt=AA==,key=AA=="), "non passphrase encryption options");
  EXPECT_EQ(confirm("passphrase", ""), "empty passphrase");
  // The verifier's layout is strict: salt first, then key, joined by a comma. Swapped parts and a
  // semicolon are both refused.
  EXPECT_EQ(confirm("passphrase", "key=AA==,salt=AA=="), "passphrase field invalid");
  EXPECT_EQ(confirm("passphrase", "salt=AA==;key=AA=="), "passphrase field invalid");
  // The '*' is at index 1 of the salt text, and that offset appears in the message.
  EXPECT_EQ(confirm("passphrase", "salt=A*==,key=AA=="), "invalid salt encoding: illegal base64 data at input byte 1");
  // The verifier parses, so the failure comes from the derivation step and carries that step's
  // prefix.
  EXPECT_EQ(confirm("passphrase", "salt=AAAAAAAAAAAAAAAAAAAAAA==,key=AA==", "SCRYPT"),
            "key derivation failed: unknown derivation algorithm 'SCRYPT'");
}

TEST(Options, Valid) {
  // The algorithm defaults to a known one, so rows that leave it out test only the method's own
  // fields.
  auto valid = [](std::string_view type, std::string_view derivation, std::string verifier, std::string encrypted_key,
                  std::string_view algo = encrypt::AES256CBC) {
    Options o;
    o.type = type;
    o.derivation_algo = derivation;
    o.passphrase = std::move(verifier);
    o.encrypted_key = std::move(encrypted_key);
    o.encrypt_algo = algo;
    return ErrorText(o.Valid());
  };
  // Valid is given no passphrase, so it can check only the verifier's form. This short one passes
  // though nothing was derived for it.
  const std::string v = "salt=AA==,key=AA==";
  EXPECT_EQ(valid("passphrase", "ARGON2ID", v, ""), "<ok>");
  EXPECT_EQ(valid("passphrase", "PBKDF2", v, ""), "<ok>");
  // The cloud method needs neither a derivation algorithm nor a verifier, only the encrypted key.
  EXPECT_EQ(valid("cloud", "", "", "wrapped"), "<ok>");
  EXPECT_EQ(valid("cloud", "", "", ""), "missing encrypted repository key in repository info");
  EXPECT_EQ(valid("passphrase", "SCRYPT", v, ""),
            "invalid passphrase encryption configuration: unknown derivation algorithm 'SCRYPT'. Valid options are "
            "[ARGON2ID, PBKDF2]");
  EXPECT_EQ(valid("passphrase", "PBKDF2", "key=AA==,salt=AA==", ""),
            "invalid passphrase encryption configuration: invalid passphrase in repository configuriation: passphrase "
            "field invalid");
  EXPECT_EQ(valid("kms", "PBKDF2", v, "x"), "unknown KMS type 'kms'");
  // The encryption algorithm is checked for the cloud method too, even when its key is present.
  EXPECT_EQ(valid("cloud", "", "", "wrapped", "AES128GCM"),
            "unknown encryption algorithm 'AES128GCM'. Valid options are [AES256GCM, AES256CBC]");
}

TEST(HashSalt, GenerateThenDecrypt) {
  // 32 bytes, the key size of both AES-256 algorithms tried below.
  const Bytes user_key = B("0123456789abcdef0123456789abcdef");
  for (std::string_view algo : {encrypt::AES256GCM, encrypt::AES256CBC}) {
    Options o = PassphraseOptions(DerivationPBKDF2);
    o.encrypt_algo = algo;
    ASSERT_FALSE(o.GenerateHashSalt(user_key, 32)) << algo;
    const Bytes clear = o.raw_hash_salt;
    EXPECT_EQ(clear.size(), 32u);
    Options stored;
    // The round trip drops raw_hash_salt, so the decryption below has only the stored fields and
    // the user key to work from.
    ASSERT_TRUE(base::Unmarshal(base::Marshal(o).value(), stored));
    EXPECT_TRUE(stored.raw_hash_salt.empty());
    EXPECT_FALSE(stored.DecryptHashSalt(user_key)) << algo;
    EXPECT_EQ(stored.raw_hash_salt, clear);

    // Flipping one bit keeps the key's length valid, so the failure comes from decryption and not
    // from the key size check.
    Bytes wrong = user_key;
    wrong[0] ^= 1;
    const base::Error err = stored.DecryptHashSalt(wrong);
    if (algo == encrypt::AES256CBC && !err) {
      // CBC has no integrity: about one wrong key in 256 still ends in valid padding. It never
      // gives the salt back.
      EXPECT_NE(stored.raw_hash_salt, clear);
      continue;
    }
    // The same text is expected for both algorithms, so a CBC padding failure reads like a GCM tag
    // failure.
    EXPECT_EQ(ErrorText(err),
              "could not decrypt hashing salt: decryption failed: decryption failed: message authentication failed")
        << algo;
    // The successful call above had filled this field, so finding it empty shows that a failure
    // clears the old value.
    EXPECT_TRUE(stored.raw_hash_salt.empty());
  }

  Options unknown;
  unknown.encrypt_algo = "AES128GCM";
  EXPECT_EQ(ErrorText(unknown.GenerateHashSalt(user_key, 16)),
            "could not create nonce: salt size has to be bigger than 0");
  EXPECT_EQ(unknown.raw_hash_salt.size(), 16u);  // set before the failing step
  // Size 0 fails at the first step, before the algorithm matters. The 16 bytes left by the
  // previous call must be gone afterwards.
  EXPECT_EQ(ErrorText(unknown.GenerateHashSalt(user_key, 0)),
            "could not get hash salt: salt size has to be bigger than 0");
  EXPECT_TRUE(unknown.raw_hash_salt.empty());
  // With a known algorithm the nonce step passes, and the 5-byte key is refused by the cipher.
  Options gcm = PassphraseOptions(DerivationPBKDF2);
  EXPECT_EQ(
      ErrorText(gcm.GenerateHashSalt(B("short"), 16)),
      "could not encrypt hashing salt: failed to encrypt document: could not create AES cipher: invalid key size 5");

  Options bad;
  bad.encrypt_algo = encrypt::AES256GCM;
  // The space at index 3 is the first character outside the base64 alphabet.
  bad.hash_salt = "not base64!";
  EXPECT_EQ(ErrorText(bad.DecryptHashSalt(user_key)),
            "invalid encoding for encrypted salt: illegal base64 data at input byte 3");
  // Valid base64 this time, but the decoded blob lacks the '.' between its parts.
  bad.hash_salt = base::Base64Encode(std::string_view("no dot here"));
  EXPECT_EQ(ErrorText(bad.DecryptHashSalt(user_key)),
            "invalid format for encrypted salt: could not get encrypted parts");
}

// Only the stored fields are written; the clear passphrase, the clear salt and the cloud
// credentials never are.
TEST(Options, JSONKeepsOnlyStoredFields) {
  // Sets stored and memory-only fields together. argon_options stays absent and is omitted, while
  // the empty hash_salt is still written because its field has no omitempty.
  Options o;
  o.type = "passphrase";
  o.encrypt_algo = "AES256GCM";
  o.raw_passphrase = "secret";
  o.passphrase = "salt=AA==,key=AA==";
  o.derivation_algo = "PBKDF2";
  o.salt = "c2FsdA==";
  o.pbkdf_options = DefaultPBKDFOptions;
  o.raw_hash_salt = B("clear");
  o.key_url = "https://keys.example/k";
  o.secret_access_key = "secret";
  o.access_key_id = "id";
  const std::string json = base::Marshal(o).value();
  EXPECT_EQ(
      json,
      R"({"type":"passphrase","encrypt_algo":"AES256GCM","passphrase":"salt=AA==,key=AA==","derivation_algo":"PBKDF2",)"
      R"("salt":"c2FsdA==","pbkdf_options":{"hash_fn":"HMAC256","iterations":310000,"key_len":32},"hash_salt":""})");
  EXPECT_EQ(base::Marshal(Options{}).value(), R"({"type":"","encrypt_algo":"","hash_salt":""})");

  Options back;
  ASSERT_TRUE(base::Unmarshal(
      R"({"type":"cloud","encrypt_algo":"AES256CBC","argon_options":{"time":3,"memory":1024,"threads":4,"key_len":16},)"
      R"("hash_salt":"aGk=","encrypted_key":"d3JhcA=="})",
      back));
  EXPECT_EQ(back.type, "cloud");
  // An object in the JSON makes the optional present; the missing pbkdf_options leaves its
  // optional empty.
  EXPECT_EQ(back.argon_options, (ArgonOptions{3, 1024, 4, 16}));
  EXPECT_FALSE(back.pbkdf_options.has_value());
  // Kept as the base64 text it was stored as; loading does not decode it.
  EXPECT_EQ(back.encrypted_key, "d3JhcA==");
  EXPECT_EQ(back.hash_salt, "aGk=");
}

}  // namespace
}  // namespace backup::crypt::kms
