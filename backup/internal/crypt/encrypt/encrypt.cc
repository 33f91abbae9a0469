/*
 * Encrypts and decrypts byte buffers with AES in GCM or CBC mode through OpenSSL, picking the mode
 * by algorithm name. Encrypt returns one blob that carries the nonce in front of the cipher
 * output, while Decrypt takes the two apart, so a stored blob goes through SeparateEncryptedParts
 * first. GCM calls get a keyed GCM object from one of two process-wide caches indexed by vbid; CBC
 * calls set up their cipher each time and do their own PKCS7 padding. Failures come back as
 * base::Error values, and buffers that may hold plaintext are wiped on the error paths.
 */
#include "backup/internal/crypt/encrypt/encrypt.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/base64.h"

namespace backup::crypt::encrypt {
namespace {

constexpr size_t kGCMNonceSize = 12;
constexpr size_t kGCMTagSize = 16;
// Serves as the CBC IV length and padding unit, and also sizes the scratch buffers handed to the
// GCM final calls.
constexpr size_t kBlockSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
// Balances the reference that EVP_CIPHER_fetch returns.
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

// The library's last error, as text, with its queue cleared.
base::Error OpenSSLError(std::string_view what) {
  // ERR_get_error takes the oldest queued entry; the rest are dropped so that a later, unrelated
  // failure does not report them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{} failed", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::Errorf("{} failed: {}", what, text);
}

// Wipes before clear(), because clear() only sets the size to zero and leaves the bytes in the
// allocation. Handing err back lets a caller wipe and return in one expression.
base::Error Cleared(Bytes& buf, base::Error err) {
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  buf.clear();
  return err;
}

// The one failure every wrong key, altered input or bad padding gives.
base::Error DecryptionFailure() { return base::Wrap("decryption failed", ErrAuthenticationFailed); }

// The cipher for the key's length ("AES-256-GCM"); "could not create AES cipher: %w" for a length
// AES does not have.
base::Result<CipherPtr> FetchAES(size_t key_len, std::string_view mode, std::string_view fail_context) {
  // The key length alone picks the AES variant: 32 bytes give AES-256, but 16 and 24 are accepted
  // too and give AES-128 and AES-192, even under the AES256 function names. fail_context is used
  // only when the fetch fails, not for a bad length.
  if (key_len != 16 && key_len != 24 && key_len != 32)
    return std::unexpected(base::Wrap("could not create AES cipher", base::Errorf("invalid key size {}", key_len)));
  const std::string name = fmt::format("AES-{}-{}", key_len * 8, mode);
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  if (!cipher) return std::unexpected(base::Wrap(fail_context, OpenSSLError(fmt::format("fetching {}", name))));
  return cipher;
}

// An empty Error means success, which is why callers can test the result directly in an if.
base::Error CheckSize(ByteView nonce, size_t want, std::string_view what) {
  if (nonce.size() == want) return {};
  return base::Errorf("invalid {} size {}: want {} bytes", what, nonce.size(), want);
}

// EVP_*Update over inputs of any size (its lengths are ints). `out` has room for in.size() bytes.
bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, uint8_t* out) {
  // A multiple of the AES block size, so a split never leaves CBC with a partial block. An input
  // of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one makes no OpenSSL call and succeeds.
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t done = 0; done < in.size();) {
    const int len = static_cast<int>(std::min(kChunk, in.size() - done));
    int n = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &n, in.data() + done, len)
                           : EVP_DecryptUpdate(ctx, out + done, &n, in.data() + done, len);
    if (ok != 1) return false;
    done += static_cast<size_t>(n);
    if (n != len) return false;  // neither GCM nor unpadded CBC over whole blocks holds bytes back
  }
  return true;
}

// A blob: unpadded base64 of the nonce, ".", the cipher output.
Bytes Blob(ByteView nonce, ByteView cipher) {
  // A 12-byte GCM nonce encodes to 16 characters with no padding; a 16-byte IV encodes to 24, of
  // which the trailing "==" is dropped to leave 22.
  std::string prefix = base::Base64Encode(nonce);
  while (!prefix.empty() && prefix.back() == '=') prefix.pop_back();
  Bytes blob(prefix.begin(), prefix.end());
  blob.push_back('.');
  blob.insert(blob.end(), cipher.begin(), cipher.end());
  return blob;
}

// Unpadded standard base64; line breaks are skipped as the padded decoder skips them.
base::Result<Bytes> DecodeRawBase64(std::string_view text) {
  // Refused here because the padded decoder used below would otherwise accept text that already
  // carries its padding.
  if (size_t pos = text.find('='); pos != std::string_view::npos)
    return std::unexpected(base::Errorf("illegal base64 data at input byte {}", pos));
  const size_t significant =
      text.size() -
      static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }));
  // One character left over holds 6 bits, too few for a byte, so no amount of padding makes it
  // valid.
  if (significant % 4 == 1) return std::unexpected(base::Errorf("illegal base64 data at input byte {}", text.size()));
  std::string padded(text);
  // Restores what Blob trimmed: 22 characters get two '=', 16 get none. Line breaks are left out
  // of the count, or the padding would come out wrong.
  padded.append((4 - significant % 4) % 4, '=');
  return base::Base64Decode(padded);
}

// The padding verdict of a value whose length is a non-zero multiple of b, computed over the whole
// last block without data-dependent branches.
struct Padding {
  size_t n;
  bool length_ok;  // n is 1..b
  bool bytes_ok;   // the last n bytes all equal n
};
// The last byte n claims the padding length. With n = 3, in_pad is 0xFF for the last three bytes
// and 0 for the others, so only those three can set bits in bad. With n = 0 nothing is masked in
// and bytes_ok is true, so callers must look at length_ok as well. v must not be empty and must
// hold at least b bytes.
Padding CheckPadding(ByteView v, size_t b) {
  const uint8_t n = v.back();
  uint8_t bad = 0;
  for (size_t i = 0; i < b; ++i) {
    const auto in_pad = static_cast<uint8_t>(0u - static_cast<unsigned>(i < n));
    bad |= in_pad & static_cast<uint8_t>(v[v.size() - 1 - i] ^ n);
  }
  return {n, static_cast<bool>((n != 0) & (n <= b)), bad == 0};
}

base::Error BlockSizeError(int block_size) { return base::Errorf("invalid blocksize '{}'", block_size); }

}  // namespace

base::Result<Algo> ToEncryptAlgo(std::string_view text) {
  if (text == AES256GCM || text == AES256CBC) return Algo(text);
  return std::unexpected(
      base::Errorf("unknown encryption algorithm '{}'. Valid options are [{}, {}]", text, AES256GCM, AES256CBC));
}

// Returns 0 for an unknown name rather than an error, so a caller has to treat 0 as "no such
// algorithm".
size_t GetNonceSize(std::string_view algo) {
  if (algo == AES256GCM) return kGCMNonceSize;
  if (algo == AES256CBC) return kBlockSize;
  return 0;
}

// vbid matters only for GCM, where it selects the cache slot; CBC ignores it.
base::Result<Bytes> Encrypt(ByteView key, ByteView plain, ByteView nonce, std::string_view algo, int vbid) {
  base::Result<Bytes> blob;
  if (algo == AES256CBC)
    blob = AES256CBCEncrypt(key, plain, nonce);
  else if (algo == AES256GCM)
    blob = AES256GCMEncrypt(key, plain, nonce, vbid);
  else
    return std::unexpected(base::Errorf("unrecognized encryption algorithm: '{}'", algo));
  if (!blob) return std::unexpected(base::Wrap("failed to encrypt document", blob.error()));
  return blob;
}

// The nonce comes before the data here but after it in Encrypt. Both are ByteViews, so swapped
// arguments still compile.
base::Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView cipher, std::string_view algo, int vbid) {
  base::Result<Bytes> plain;
  if (algo == AES256CBC)
    plain = AES256CBCDecrypt(key, nonce, cipher);
  else if (algo == AES256GCM)
    plain = AES256GCMDecrypt(key, nonce, cipher, vbid);
  else
    return std::unexpected(base::Errorf("unrecognized encryption algorithm: '{}'", algo));
  if (!plain) return std::unexpected(base::Wrap("decryption failed", plain.error()));
  return plain;
}

base::Result<Bytes> AES256GCMEncrypt(ByteView key, ByteView value, ByteView nonce, int vbid) {
  base::Result<std::shared_ptr<const GCM>> gcm = EncryptionCache().GetGCMBlock(vbid, key);
  if (!gcm) return std::unexpected(gcm.error());
  base::Result<Bytes> sealed = (*gcm)->Seal(nonce, value);
  if (!sealed) return std::unexpected(sealed.error());
  return Blob(nonce, *sealed);
}

base::Result<Bytes> AES256GCMDecrypt(ByteView key, ByteView nonce, ByteView cipher, int vbid) {
  base::Result<std::shared_ptr<const GCM>> gcm = DecryptionCache().GetGCMBlock(vbid, key);
  if (!gcm) return std::unexpected(gcm.error());
  base::Result<Bytes> plain = (*gcm)->Open(nonce, cipher);
  if (!plain) {
    // Only an authentication failure is replaced by the common error; others, such as a wrong
    // nonce size, keep their own message.
    if (base::Is(plain.error(), ErrAuthenticationFailed)) return std::unexpected(DecryptionFailure());
    return std::unexpected(plain.error());
  }
  return plain;
}

base::Result<Bytes> AES256CBCEncrypt(ByteView key, ByteView value, ByteView iv) {
  base::Result<CipherPtr> cipher = FetchAES(key.size(), "CBC", "could not create AES cipher");
  if (!cipher) return std::unexpected(cipher.error());
  if (base::Error err = CheckSize(iv, kBlockSize, "initialisation vector")) return std::unexpected(err);
  // An empty value fails here, since pkcs7pad refuses it, whereas the GCM path accepts one.
  base::Result<Bytes> padded = pkcs7pad(value, kBlockSize);
  if (!padded) return std::unexpected(base::Wrap("could not pad value", padded.error()));

  Bytes out(padded->size());
  Ctx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL's own padding is off because the input is already padded to whole blocks. That also
  // means nothing is left to flush, so no final call follows.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher->get(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || !Update(ctx.get(), true, *padded, out.data()))
    return std::unexpected(Cleared(*padded, OpenSSLError("AES-CBC encryption")));
  // The padded copy holds the plaintext, so it is wiped on success as well as on failure.
  OPENSSL_cleanse(padded->data(), padded->size());
  return Blob(iv, out);
}

base::Result<Bytes> AES256CBCDecrypt(ByteView key, ByteView iv, ByteView cipher) {
  base::Result<CipherPtr> aes = FetchAES(key.size(), "CBC", "could not create AES cipher");
  if (!aes) return std::unexpected(aes.error());
  if (base::Error err = CheckSize(iv, kBlockSize, "initialisation vector")) return std::unexpected(err);
  // Also catches empty input, so CheckPadding below has a full block to read.
  if (cipher.size() < kBlockSize) return std::unexpected(base::Error::New("cicpher text is shorter than block size"));
  if (cipher.size() % kBlockSize != 0)
    return std::unexpected(base::Error::New("cipher text is not a multiple of the block size"));

  Bytes out(cipher.size());
  Ctx ctx(EVP_CIPHER_CTX_new());
  // With padding left on, OpenSSL would hold back the last block while decrypting and Update would
  // report failure.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes->get(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || !Update(ctx.get(), false, cipher, out.data()))
    return std::unexpected(Cleared(out, OpenSSLError("AES-CBC decryption")));
  const Padding pad = CheckPadding(out, kBlockSize);
  // Both verdicts are joined before the one branch, so a bad length and bad padding bytes end in
  // the same error.
  if (!static_cast<bool>(pad.length_ok & pad.bytes_ok)) return std::unexpected(Cleared(out, DecryptionFailure()));
  out.resize(out.size() - pad.n);
  return out;
}

// Splits at the first '.', which is not in the base64 alphabet and so cannot occur inside the
// encoded nonce. Later '.' bytes belong to the cipher output and stay in it.
base::Result<EncryptedParts> SeparateEncryptedParts(ByteView blob) {
  const auto dot = std::find(blob.begin(), blob.end(), uint8_t{'.'});
  if (dot == blob.end()) return std::unexpected(base::Error::New("could not get encrypted parts"));
  const std::string_view prefix(reinterpret_cast<const char*>(blob.data()), static_cast<size_t>(dot - blob.begin()));
  base::Result<Bytes> nonce = DecodeRawBase64(prefix);
  if (!nonce) return std::unexpected(base::Wrap("could not decode first encrypted part", nonce.error()));
  return EncryptedParts{std::move(*nonce), Bytes(dot + 1, blob.end())};
}

// Takes over the caller's cipher reference, which the destructor frees, and copies the key so that
// the caller's buffer need not outlive the object.
GCM::GCM(EVP_CIPHER* cipher, ByteView key) : cipher_(cipher), key_(key.begin(), key.end()) {}

GCM::~GCM() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_free(cipher_);
}

base::Result<std::shared_ptr<const GCM>> GCM::New(ByteView key) {
  base::Result<CipherPtr> cipher = FetchAES(key.size(), "GCM", "could not generate aesGCM block");
  if (!cipher) return std::unexpected(cipher.error());
  // release() hands the fetched cipher to the GCM object, leaving CipherPtr nothing to free.
  return std::shared_ptr<const GCM>(new GCM(cipher->release(), key));
}

// Returns the ciphertext followed by the 16-byte tag: 100 bytes in, 116 out, and an empty
// plaintext gives the tag alone. Each call makes its own context and only reads the members, so a
// shared GCM object can serve several threads.
base::Result<Bytes> GCM::Seal(ByteView nonce, ByteView plain) const {
  if (base::Error err = CheckSize(nonce, kGCMNonceSize, "nonce")) return std::unexpected(err);
  Bytes out(plain.size() + kGCMTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  uint8_t tail[kBlockSize];  // GCM writes nothing here
  int n = 0;
  // The order matters: the tag exists only after the final call has run.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_, key_.data(), nonce.data(), nullptr) != 1 ||
      !Update(ctx.get(), true, plain, out.data()) || EVP_EncryptFinal_ex(ctx.get(), tail, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, out.data() + plain.size()) != 1)
    return std::unexpected(Cleared(out, OpenSSLError("AES-GCM encryption")));
  return out;
}

base::Result<Bytes> GCM::Open(ByteView nonce, ByteView sealed) const {
  if (base::Error err = CheckSize(nonce, kGCMNonceSize, "nonce")) return std::unexpected(err);
  // Input too short to hold a tag is reported just like a tag that does not match.
  if (sealed.size() < kGCMTagSize) return std::unexpected(ErrAuthenticationFailed);
  const ByteView text = sealed.first(sealed.size() - kGCMTagSize);
  uint8_t tag[kGCMTagSize];
  std::copy(sealed.end() - kGCMTagSize, sealed.end(), tag);
  Bytes out(text.size());
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The expected tag has to be set before the final call, which does the comparison.
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher_, key_.data(), nonce.data(), nullptr) != 1 ||
      !Update(ctx.get(), false, text, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag) != 1)
    return std::unexpected(Cleared(out, OpenSSLError("AES-GCM decryption")));
  uint8_t tail[kBlockSize];  // GCM writes nothing here
  int n = 0;
  // Update has already written plaintext to out before the tag is checked, so out must not be
  // returned until this call succeeds and is wiped when it fails.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &n) != 1) {
    ERR_clear_error();
    return std::unexpected(Cleared(out, ErrAuthenticationFailed));
  }
  return out;
}

// key is read only when a GCM object is built; a filled slot is returned as it stands.
base::Result<std::shared_ptr<const GCM>> CipherBlockCache::GetGCMBlock(int vbid, ByteView key) {
  std::unique_lock lock(mu_);
  // With no slots, or with vbid -1, nothing is cached and the caller gets a fresh object. The lock
  // is dropped first because building it touches no shared state.
  if (slots_.empty() || vbid == -1) {
    lock.unlock();
    return GCM::New(key);
  }
  if (vbid < 0 || static_cast<size_t>(vbid) >= slots_.size())
    return std::unexpected(base::Errorf("vBucket {} is outside the cipher cache's {} slots", vbid, slots_.size()));
  std::shared_ptr<const GCM>& slot = slots_[static_cast<size_t>(vbid)];
  if (!slot) {
    // Built under the lock, so two threads cannot both fill the slot. A failure leaves it empty
    // and the next call tries again.
    base::Result<std::shared_ptr<const GCM>> made = GCM::New(key);
    if (!made) return std::unexpected(made.error());
    slot = std::move(*made);
  }
  // Returns a copy of the shared_ptr, so the object stays alive for its user even if the slot
  // later changes.
  return slot;
}

CipherBlockCache& EncryptionCache() {
  // Allocated once and not deleted, so it remains usable while other static objects are being
  // destroyed at exit.
  static CipherBlockCache* const cache = new CipherBlockCache();
  return *cache;
}

// Separate from the encryption cache: filling a slot there leaves the same vbid's slot here empty.
CipherBlockCache& DecryptionCache() {
  static CipherBlockCache* const cache = new CipherBlockCache();
  return *cache;
}

base::Result<Bytes> pkcs7pad(ByteView value, int block_size) {
  // The padding length is stored in a single byte, hence the limit of 255.
  if (block_size <= 0 || block_size > 255) return std::unexpected(BlockSizeError(block_size));
  if (value.empty()) return std::unexpected(base::Error::New("cannot pad empty value"));
  const size_t b = static_cast<size_t>(block_size);
  // Ranges from 1 to b, never 0: with b = 16, 5 bytes get 11 bytes of value 11, and 16 bytes get a
  // whole extra block. The last byte is therefore a padding length in every case.
  const size_t n = b - value.size() % b;
  Bytes out(value.begin(), value.end());
  out.insert(out.end(), n, static_cast<uint8_t>(n));
  return out;
}

// Unlike AES256CBCDecrypt, it reports a bad length and bad bytes as different errors. With block
// size 16, a 16-byte value ending in four bytes of 4 comes back as 12 bytes.
base::Result<Bytes> pkcs7strip(ByteView value, int block_size) {
  if (block_size <= 0) return std::unexpected(BlockSizeError(block_size));
  const size_t b = static_cast<size_t>(block_size);
  if (value.empty() || value.size() % b != 0)
    return std::unexpected(base::Error::New("invalid data length for PKCS7 padding"));
  const Padding pad = CheckPadding(value, b);
  if (!pad.length_ok) return std::unexpected(base::Errorf("invalid padding length '{}'", pad.n));
  if (!pad.bytes_ok) return std::unexpected(base::Error::New("invalid padding"));
  return Bytes(value.begin(), value.end() - static_cast<std::ptrdiff_t>(pad.n));
}

}  // namespace backup::crypt::encrypt
