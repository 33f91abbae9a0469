// Key management of repository encryption: the Options record a repository's configuration keeps
// under "encryption_options", its validation, the passphrase verifier (Argon2id or PBKDF2), and the
// repository's hashing salt, kept encrypted under a user key.
//
// Only the stored fields reach JSON (and the %v text); the clear passphrase, the clear hashing
// salt and the cloud key service's settings and credentials live in memory only. A typed
// passphrase is compared with the stored verifier in constant time. Nothing here logs.
//
// The cloud method's key unwrapping is not here: only its record fields and validation are.
//
// Thread safety: the free functions may be called from any thread (random bytes come from the
// operating system's secure source through OpenSSL). An Options value is a plain record: its
// methods change it and need the caller's synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "backup/internal/crypt/encrypt/encrypt.h"

namespace backup::crypt::kms {

using encrypt::Bytes;
using encrypt::ByteView;

using KMSMethod = std::string;
inline constexpr std::string_view KMSPassphrase = "passphrase";
inline constexpr std::string_view KMSCloud = "cloud";

using DerivationAlgo = std::string;
inline constexpr std::string_view DerivationArgon2ID = "ARGON2ID";
inline constexpr std::string_view DerivationPBKDF2 = "PBKDF2";

// The only hash function PBKDF2 takes: HMAC with SHA-256.
inline constexpr std::string_view HashHMAC256 = "HMAC256";

struct ArgonOptions {
  uint32_t time = 0;
  uint32_t memory = 0;  // KiB
  uint8_t threads = 0;
  uint32_t key_len = 0;
  static constexpr auto kFields = std::make_tuple(
      base::F("Time", &ArgonOptions::time, "time"), base::F("Memory", &ArgonOptions::memory, "memory"),
      base::F("Threads", &ArgonOptions::threads, "threads"), base::F("KeyLen", &ArgonOptions::key_len, "key_len"));
  friend bool operator==(const ArgonOptions&, const ArgonOptions&) = default;
};
inline constexpr ArgonOptions DefaultArgonOptions{2, 15360, 1, 32};

struct PBKDFOptions {
  std::string hash_fn;
  int iterations = 0;
  int key_len = 0;
  static constexpr auto kFields = std::make_tuple(base::F("HashFn", &PBKDFOptions::hash_fn, "hash_fn"),
                                                  base::F("Iterations", &PBKDFOptions::iterations, "iterations"),
                                                  base::F("KeyLen", &PBKDFOptions::key_len, "key_len"));
  friend bool operator==(const PBKDFOptions&, const PBKDFOptions&) = default;
};
inline const PBKDFOptions DefaultPBKDFOptions{std::string(HashHMAC256), 310000, 32};

// PBKDF2 (RFC 8018) with HMAC over the named hash; absent options mean DefaultPBKDFOptions.
// Errors: "invalid hash function '%s'", and iteration counts or key lengths that are not above 0.
base::Result<Bytes> PBKDF2(std::string_view passphrase, ByteView salt, const std::optional<PBKDFOptions>& options);
// Argon2id (RFC 9106), no secret and no associated data; absent options mean DefaultArgonOptions.
// A zero time, thread count or key length is refused, as is whatever the Argon2 library refuses
// (a salt under 8 bytes, memory under 8 KiB per thread).
base::Result<Bytes> Argon2(std::string_view passphrase, ByteView salt, const std::optional<ArgonOptions>& options);

// size random bytes: "salt size has to be bigger than 0" when size is not above 0; "could not
// generate salt: %w" when the source fails.
base::Result<Bytes> GenerateRandomSalt(int size);
// The same in standard base64.
base::Result<std::string> GenerateRandomStrSalt(int size);

struct Options {
  KMSMethod type;
  encrypt::Algo encrypt_algo;  // for data and for the hashing salt
  std::string raw_passphrase;  // in memory only
  std::string passphrase;      // the verifier: "salt=<base64>,key=<base64>"
  DerivationAlgo derivation_algo;
  std::string salt;  // the encryption salt, 16 random bytes in base64
  std::optional<ArgonOptions> argon_options;
  std::optional<PBKDFOptions> pbkdf_options;
  std::string hash_salt;  // base64 of the encrypted hashing salt's blob
  Bytes raw_hash_salt;    // in memory only
  // The cloud key method; only encrypted_key is stored.
  std::string key_url;
  std::string encrypted_key;
  std::string override_endpoint;
  std::string key_region;
  std::string tenant_id;
  std::string access_key_id;
  std::string secret_access_key;
  std::string auth_file;

  static constexpr std::string_view kGoName = "kms.Options";
  static constexpr auto kFields = std::make_tuple(
      base::F("Type", &Options::type, "type"), base::F("EncryptAlgo", &Options::encrypt_algo, "encrypt_algo"),
      base::F("Passphrase", &Options::passphrase, "passphrase,omitempty"),
      base::F("DerivationAlgo", &Options::derivation_algo, "derivation_algo,omitempty"),
      base::F("Salt", &Options::salt, "salt,omitempty"),
      base::F("ArgonOptions", &Options::argon_options, "argon_options,omitempty"),
      base::F("PBKDFOptions", &Options::pbkdf_options, "pbkdf_options,omitempty"),
      base::F("HashSalt", &Options::hash_salt, "hash_salt"),
      base::F("EncryptedKey", &Options::encrypted_key, "encrypted_key,omitempty"));

  // Makes salt and the verifier from raw_passphrase. salt is set before the later steps run, so a
  // later failure leaves the new salt beside the old verifier.
  base::Error SecurePassphrase();
  // Nil when pass derives the stored verifier's key; "passphrase does not match" otherwise.
  base::Error ConfirmPassphrase(std::string_view pass) const;
  base::Error Valid() const;
  // Makes raw_hash_salt (size random bytes; set first) and hash_salt, encrypted with user_key.
  base::Error GenerateHashSalt(ByteView user_key, int size);
  // Sets raw_hash_salt from hash_salt (empty on failure).
  base::Error DecryptHashSalt(ByteView user_key);
};

// The derived key of passphrase and salt in standard base64, by options.derivation_algo with its
// options; "unknown derivation algorithm '%s'" for another name.
base::Result<std::string> DerivePassphrase(std::string_view passphrase, ByteView salt, const Options& options);

}  // namespace backup::crypt::kms
