/*
 * Turns a passphrase into a stored verifier, checks later passphrases against it, and encrypts the
 * salt used for hashing. SecurePassphrase draws a random derivation salt, derives a key and stores
 * both as one text; ConfirmPassphrase reads that text, repeats the derivation with the same salt
 * and compares. GenerateHashSalt and DecryptHashSalt are a second pair: they keep the clear salt
 * in raw_hash_salt and its encrypted form in hash_salt. The Options object carries the state
 * between the calls, so its algorithm settings must be the same on both sides of each pair.
 */
#include "backup/internal/crypt/kms/kms.h"

#include <utility>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"

namespace backup::crypt::kms {
namespace {

// Reports the oldest queued error and drops the rest, so a leftover cannot be blamed for a later
// failure. OpenSSL keeps the queue per thread, so call this on the thread that failed, right after
// the failing call.
std::string OpenSSLErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Both fields are kept as the text found: ConfirmPassphrase decodes the salt, but compares the key
// in its encoded form.
struct Verifier {
  std::string key;
  std::string salt;
};

// "salt=<salt>,key=<key>", split at the first ",".
base::Result<Verifier> ReadVerifier(std::string_view text) {
  if (text.empty()) return std::unexpected(base::Error::New("empty passphrase"));
  const size_t comma = text.find(',');
  // Without a comma this takes the whole text; the test below then refuses it.
  const std::string_view first = text.substr(0, comma);
  const std::string_view second = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  if (comma == std::string_view::npos || !first.starts_with("salt=") || !second.starts_with("key="))
    return std::unexpected(base::Error::New("passphrase field invalid"));
  // The offsets are the lengths of "key=" and "salt=": "salt=QUJD,key=REVG" gives the salt "QUJD"
  // and the key "REVG". Base64 has no comma, so the first one is the separator.
  return Verifier{std::string(second.substr(4)), std::string(first.substr(5))};
}

// Drops the value and keeps the outcome; a default-made Error means success.
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

}  // namespace

base::Result<Bytes> PBKDF2(std::string_view passphrase, ByteView salt, const std::optional<PBKDFOptions>& options) {
  const PBKDFOptions& o = options ? *options : DefaultPBKDFOptions;
  if (o.hash_fn != HashHMAC256) return std::unexpected(base::Errorf("invalid hash function '{}'", o.hash_fn));
  if (o.iterations <= 0) return std::unexpected(base::Errorf("invalid PBKDF2 iteration count {}", o.iterations));
  // Must come before the cast below, which would turn a negative length into a huge one.
  if (o.key_len <= 0) return std::unexpected(base::Errorf("invalid PBKDF2 key length {}", o.key_len));
  Bytes key(static_cast<size_t>(o.key_len));
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), o.iterations, EVP_sha256(), o.key_len, key.data()) != 1)
    return std::unexpected(base::Errorf("PBKDF2 failed: {}", OpenSSLErrorText()));
  return key;
}

base::Result<Bytes> Argon2(std::string_view passphrase, ByteView salt, const std::optional<ArgonOptions>& options) {
  const ArgonOptions& o = options ? *options : DefaultArgonOptions;
  if (o.time == 0) return std::unexpected(base::Error::New("invalid Argon2 time 0"));
  if (o.threads == 0) return std::unexpected(base::Error::New("invalid Argon2 thread count 0"));
  if (o.key_len == 0) return std::unexpected(base::Error::New("invalid Argon2 key length 0"));
  Bytes key(o.key_len);
  // Memory cost and salt length are left to the library to judge; a refusal, such as for a salt
  // under 8 bytes, comes back as its error text.
  const int rc = argon2id_hash_raw(o.time, o.memory, o.threads, passphrase.data(), passphrase.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return std::unexpected(base::Errorf("Argon2 failed: {}", argon2_error_message(rc)));
  return key;
}

base::Result<Bytes> GenerateRandomSalt(int size) {
  // Also catches the nonce size 0 that GetNonceSize gives for an unknown algorithm, so
  // GenerateHashSalt stops before encrypting.
  if (size <= 0) return std::unexpected(base::Error::New("salt size has to be bigger than 0"));
  Bytes salt(static_cast<size_t>(size));
  if (RAND_bytes(salt.data(), size) != 1)
    return std::unexpected(base::Wrap("could not generate salt", base::Error::New(OpenSSLErrorText())));
  return salt;
}

// The size counts random bytes; the base64 text is longer.
base::Result<std::string> GenerateRandomStrSalt(int size) {
  base::Result<Bytes> salt = GenerateRandomSalt(size);
  if (!salt) return std::unexpected(salt.error());
  return base::Base64Encode(*salt);
}

base::Result<std::string> DerivePassphrase(std::string_view passphrase, ByteView salt, const Options& options) {
  base::Result<Bytes> key;
  if (options.derivation_algo == DerivationPBKDF2)
    key = PBKDF2(passphrase, salt, options.pbkdf_options);
  else if (options.derivation_algo == DerivationArgon2ID)
    key = Argon2(passphrase, salt, options.argon_options);
  else
    return std::unexpected(base::Errorf("unknown derivation algorithm '{}'", options.derivation_algo));
  if (!key) return std::unexpected(key.error());
  std::string text = base::Base64Encode(*key);
  // The raw key is wiped once its text exists. A plain memset before the memory is freed could be
  // optimised away.
  OPENSSL_cleanse(key->data(), key->size());
  return text;
}

// Uses two independent salts: one goes to the salt field, the other into the verifier text. The
// verifier is written last, so a failed derivation leaves the former passphrase text in place,
// though salt has already been replaced.
base::Error Options::SecurePassphrase() {
  if (raw_passphrase.empty()) return base::Error::New("passphrase is required");
  base::Result<std::string> enc_salt = GenerateRandomStrSalt(16);
  salt = enc_salt ? *enc_salt : std::string();
  if (!enc_salt) return base::Wrap("could not get encryption salt", enc_salt.error());
  base::Result<Bytes> derivation_salt = GenerateRandomSalt(16);
  if (!derivation_salt) return base::Wrap("could not get derivation salt", derivation_salt.error());
  base::Result<std::string> key = DerivePassphrase(raw_passphrase, *derivation_salt, *this);
  if (!key) return base::Wrap("could not secure passphrase", key.error());
  passphrase = fmt::format("salt={},key={}", base::Base64Encode(*derivation_salt), *key);
  return {};
}

base::Error Options::ConfirmPassphrase(std::string_view pass) const {
  if (type != KMSPassphrase) return base::Error::New("non passphrase encryption options");
  base::Result<Verifier> stored = ReadVerifier(passphrase);
  if (!stored) return stored.error();
  base::Result<Bytes> derivation_salt = base::Base64Decode(stored->salt);
  if (!derivation_salt) return base::Wrap("invalid salt encoding", derivation_salt.error());
  // Repeats the derivation with this object's algorithm and parameters; if they differ from those
  // used when the verifier was made, even the right passphrase gives another key.
  base::Result<std::string> key = DerivePassphrase(pass, *derivation_salt, *this);
  if (!key) return base::Wrap("key derivation failed", key.error());
  // Lengths are no secret; the bytes are compared in constant time.
  if (key->size() != stored->key.size() || CRYPTO_memcmp(key->data(), stored->key.data(), key->size()) != 0)
    return base::Error::New("passphrase does not match");
  return {};
}

// Checks form without deriving or decrypting anything. An unknown type returns at once; the
// encryption algorithm is looked at last, for both known types.
base::Error Options::Valid() const {
  if (type == KMSCloud) {
    if (encrypted_key.empty()) return base::Error::New("missing encrypted repository key in repository info");
  } else if (type == KMSPassphrase) {
    base::Error err = ErrorOf(ReadVerifier(passphrase));
    if (err) {
      err = base::Wrap("invalid passphrase in repository configuriation", err);
    } else if (derivation_algo != DerivationArgon2ID && derivation_algo != DerivationPBKDF2) {
      err = base::Errorf("unknown derivation algorithm '{}'. Valid options are [{}, {}]", derivation_algo,
                         DerivationArgon2ID, DerivationPBKDF2);
    }
    if (err) return base::Wrap("invalid passphrase encryption configuration", err);
  } else {
    return base::Errorf("unknown KMS type '{}'", type);
  }
  return ErrorOf(encrypt::ToEncryptAlgo(encrypt_algo));
}

base::Error Options::GenerateHashSalt(ByteView user_key, int size) {
  base::Result<Bytes> clear = GenerateRandomSalt(size);
  // Emptied on failure, so an earlier salt does not survive a failed draw.
  raw_hash_salt = clear ? *clear : Bytes();
  if (!clear) return base::Wrap("could not get hash salt", clear.error());
  base::Result<Bytes> nonce = GenerateRandomSalt(static_cast<int>(encrypt::GetNonceSize(encrypt_algo)));
  if (!nonce) return base::Wrap("could not create nonce", nonce.error());
  // The module's caches have no slots, so vBucket 0 gets a fresh cipher for user_key each time.
  // With slots, the first key used would stay bound to slot 0.
  base::Result<Bytes> blob = encrypt::Encrypt(user_key, raw_hash_salt, *nonce, encrypt_algo, 0);
  if (!blob) return base::Wrap("could not encrypt hashing salt", blob.error());
  // The blob holds raw cipher bytes, so the whole of it is encoded again as text. With GCM, a
  // 32-byte salt gives 16 + 1 + 32 + 16 = 65 bytes before this encoding.
  hash_salt = base::Base64Encode(*blob);
  return {};
}

// Undoes GenerateHashSalt in reverse order: outer base64, split at the ".", decryption with the
// nonce from the blob. It needs the same key and encrypt_algo.
base::Error Options::DecryptHashSalt(ByteView user_key) {
  base::Result<Bytes> blob = base::Base64Decode(hash_salt);
  if (!blob) return base::Wrap("invalid encoding for encrypted salt", blob.error());
  base::Result<encrypt::EncryptedParts> parts = encrypt::SeparateEncryptedParts(*blob);
  if (!parts) return base::Wrap("invalid format for encrypted salt", parts.error());
  base::Result<Bytes> clear = encrypt::Decrypt(user_key, parts->nonce, parts->cipher, encrypt_algo, 0);
  // A failed decryption empties the clear salt; a failure in the two steps before returns earlier
  // and leaves it as it was.
  raw_hash_salt = clear ? *clear : Bytes();
  if (!clear) return base::Wrap("could not decrypt hashing salt", clear.error());
  return {};
}

}  // namespace backup::crypt::kms
