// The encryption primitives of backup repositories: AES in GCM or CBC mode over blobs that carry
// their own nonce, PKCS#7 padding, and the per-vBucket cache of GCM ciphers.
//
// A blob is the nonce (GCM, 12 bytes) or initialisation vector (CBC, 16 bytes) in unpadded standard
// base64, one ".", then the cipher output: the ciphertext and the 16-byte tag for GCM, the
// ciphertext of the PKCS#7-padded plain text for CBC. Keys of 32 bytes give AES-256; 16 and 24
// bytes are accepted as well (AES-128, AES-192) under the same algorithm names.
//
// Decryption fails alike for a wrong key, altered data and bad CBC padding: the error's cause is
// always ErrAuthenticationFailed, with the same text, so a caller that passes errors on cannot
// become a padding oracle. CBC has no integrity of its own; only GCM detects tampering reliably.
// pkcs7strip keeps its own detailed texts for direct callers.
//
// Thread safety: every function may be called from any thread. A GCM object is immutable; a
// CipherBlockCache guards its slots with a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"

namespace backup::crypt::encrypt {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Algorithm names, as stored in a repository's configuration.
using Algo = std::string;
inline constexpr std::string_view AES256GCM = "AES256GCM";
inline constexpr std::string_view AES256CBC = "AES256CBC";

// The cause of every failed decryption that is not a malformed input: wrong key, altered cipher
// output or tag, bad CBC padding.
inline const base::Error ErrAuthenticationFailed = base::Error::New("message authentication failed");

// "AES256GCM" or "AES256CBC" exactly, else "unknown encryption algorithm '%s'. Valid options are
// [AES256GCM, AES256CBC]".
base::Result<Algo> ToEncryptAlgo(std::string_view text);
// 12 for GCM, 16 for CBC, 0 for any other name.
size_t GetNonceSize(std::string_view algo);

// By name: "failed to encrypt document: %w" around a failure of the mode's function; an unknown
// name gives "unrecognized encryption algorithm: '%s'". vbid picks the GCM cache slot (-1: none).
base::Result<Bytes> Encrypt(ByteView key, ByteView plain, ByteView nonce, std::string_view algo, int vbid);
// By name: "decryption failed: %w" around a failure of the mode's function. `cipher` is the cipher
// output of a blob (after SeparateEncryptedParts).
base::Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView cipher, std::string_view algo, int vbid);

// The whole blob, with a GCM cipher of the encryption cache.
base::Result<Bytes> AES256GCMEncrypt(ByteView key, ByteView value, ByteView nonce, int vbid);
// The plain text; "decryption failed: message authentication failed" when the tag does not verify.
base::Result<Bytes> AES256GCMDecrypt(ByteView key, ByteView nonce, ByteView cipher, int vbid);
// The whole blob. An empty value cannot be padded and fails ("could not pad value: %w").
base::Result<Bytes> AES256CBCEncrypt(ByteView key, ByteView value, ByteView iv);
// The plain text; bad padding gives "decryption failed: message authentication failed". The
// input is left untouched.
base::Result<Bytes> AES256CBCDecrypt(ByteView key, ByteView iv, ByteView cipher);

struct EncryptedParts {
  Bytes nonce;
  Bytes cipher;
};
// Splits a blob at its first ".": "could not get encrypted parts" without one; "could not decode
// first encrypted part: %w" when the prefix is not unpadded standard base64.
base::Result<EncryptedParts> SeparateEncryptedParts(ByteView blob);

// An AES-GCM cipher bound to one key, with 12-byte nonces and 16-byte tags. Holds a copy of the
// key, wiped when the object goes.
class GCM {
 public:
  // "could not create AES cipher: %w" for a key that is not 16, 24 or 32 bytes; "could not
  // generate aesGCM block: %w" when the library has no such cipher.
  static base::Result<std::shared_ptr<const GCM>> New(ByteView key);
  ~GCM();
  GCM(const GCM&) = delete;
  GCM& operator=(const GCM&) = delete;

  // The ciphertext followed by the tag; no additional data.
  base::Result<Bytes> Seal(ByteView nonce, ByteView plain) const;
  // ErrAuthenticationFailed when the tag does not verify (or the input is shorter than a tag).
  base::Result<Bytes> Open(ByteView nonce, ByteView sealed) const;

 private:
  GCM(EVP_CIPHER* cipher, ByteView key);
  EVP_CIPHER* cipher_;
  Bytes key_;
};

// GCM ciphers with one slot per vBucket. A slot is filled on first use and then reused without
// looking at the key again: callers give one vBucket one key. Without slots, or for vbid -1,
// every call builds a fresh cipher; a vbid outside the slots is refused.
class CipherBlockCache {
 public:
  explicit CipherBlockCache(size_t slots = 0) : slots_(slots) {}
  base::Result<std::shared_ptr<const GCM>> GetGCMBlock(int vbid, ByteView key);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const GCM>> slots_;  // guarded by mu_
};

// The module's two caches, without slots.
CipherBlockCache& EncryptionCache();
CipherBlockCache& DecryptionCache();

// PKCS#7: appends n = b - len % b bytes of value n (a whole block when the length is already a
// multiple). Errors: "invalid blocksize '%d'" (b outside 1..255), "cannot pad empty value".
base::Result<Bytes> pkcs7pad(ByteView value, int block_size);
// Removes the padding. Errors: "invalid blocksize '%d'", "invalid data length for PKCS7 padding"
// (empty or not a multiple of b), "invalid padding length '%d'" (last byte 0 or above b),
// "invalid padding" (the padding bytes differ). The bytes are checked in constant time.
base::Result<Bytes> pkcs7strip(ByteView value, int block_size);

}  // namespace backup::crypt::encrypt
