/*
 * Runs the client's half of a SCRAM exchange as three steps that share one growing transcript,
 * auth_msg_. The first step starts it with the user and nonce, and the second adds the server's
 * message and the client's own final message without its proof. The client proof and the expected
 * server signature are both HMACs over that same text, keyed from salted_pass_, so a single
 * differing byte makes authentication fail. Hash and HMAC results travel as raw bytes in strings
 * and are encoded as base64 only for messages.
 */
#include "quillon/scram/scram.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/strconv.h"

namespace quillon::scram {
namespace {

base::Error OpenSSLError(std::string_view what) {
  std::array<char, 256> text{};
  // Takes the oldest error off this thread's OpenSSL queue; the text is cut to fit the buffer and
  // stays NUL-terminated.
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return base::Errorf("{}: {}", what, text.data());
}

const unsigned char* Data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

base::Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), Data(data), data.size(), out.data(), &len))
    return std::unexpected(OpenSSLError("HMAC failed"));
  // The length is passed explicitly because the digest is binary and may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

base::Result<std::string> Hash(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
    return std::unexpected(OpenSSLError("hash failed"));
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// "=" and "," are the message syntax's own characters.
std::string EscapeUser(std::string_view user) {
  std::string out;
  out.reserve(user.size());
  // One pass over the input keeps the "=" of an escape from being escaped again: "a=b,c" becomes
  // "a=3Db=2Cc".
  for (char c : user) {
    if (c == '=')
      out += "=3D";
    else if (c == ',')
      out += "=2C";
    else
      out += c;
  }
  return out;
}

// The fields are views into the input and last only as long as it does. Empty fields are kept:
// "a,,b" gives three, and an empty input gives one empty field.
std::vector<std::string_view> Split(std::string_view in) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t comma = in.find(',', at);
    fields.push_back(in.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return fields;
    at = comma + 1;
  }
}

}  // namespace

Client::Client(HashFunc new_hash, std::string user, std::string pass)
    : new_hash_(new_hash), user_(std::move(user)), pass_(std::move(pass)) {
  out_.reserve(256);
  auth_msg_.reserve(256);
}

bool Client::Step(std::string_view in) {
  // Cleared before the check, so a call after the end or after an error leaves no old message to
  // be sent twice.
  out_.clear();
  if (step_ > 2 || err_) return false;
  ++step_;
  switch (step_) {
    case 1:
      err_ = step1();
      break;
    case 2:
      err_ = step2(in);
      break;
    default:
      err_ = step3(in);
      break;
  }
  // True after steps 1 and 2 if they succeeded. Step 3 gives false either way, so only Err tells
  // success from failure.
  return step_ < 3 && !err_;
}

base::Error Client::step1() {
  if (client_nonce_.empty()) {
    // Six bytes encode to exactly eight base64 characters, with no padding.
    std::array<unsigned char, 6> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
      return base::Errorf("cannot read random SCRAM-SHA-1 nonce from operating system: {}",
                          OpenSSLError("random source failed"));
    }
    client_nonce_ = base::Base64Encode(std::span<const uint8_t>(raw));
  }
  auth_msg_ += "n=";
  auth_msg_ += EscapeUser(user_);
  auth_msg_ += ",r=";
  auth_msg_ += client_nonce_;
  // The "n,," header says that no channel binding is used. It goes to the server but stays out of
  // auth_msg_, which begins at "n=".
  out_ = "n,,";
  out_ += auth_msg_;
  return {};
}

base::Error Client::step2(std::string_view in) {
  // The server's message joins the transcript byte for byte as received, since the server computes
  // over the same bytes.
  auth_msg_ += ',';
  auth_msg_ += in;

  const std::vector<std::string_view> fields = Split(in);
  if (fields.size() != 3) {
    return base::Errorf("expected 3 fields in first SCRAM-SHA-1 server message, got {}: {}", fields.size(),
                        base::Quote(in));
  }
  if (!fields[0].starts_with("r="))
    return base::Errorf("server sent an invalid SCRAM-SHA-1 nonce: {}", base::Quote(fields[0]));
  if (!fields[1].starts_with("s="))
    return base::Errorf("server sent an invalid SCRAM-SHA-1 salt: {}", base::Quote(fields[1]));
  if (!fields[2].starts_with("i="))
    return base::Errorf("server sent an invalid SCRAM-SHA-1 iteration count: {}", base::Quote(fields[2]));

  server_nonce_ = std::string(fields[0].substr(2));
  // The server must extend the client's nonce, which ties its answer to this exchange: for "abc",
  // "abcXYZ" passes and "abXYZ" is refused.
  if (!server_nonce_.starts_with(client_nonce_)) {
    return base::Errorf("server SCRAM-SHA-1 nonce is not prefixed by client nonce: got {}, want {}+\"...\"",
                        base::Quote(server_nonce_), base::Quote(client_nonce_));
  }
  base::Result<std::string> salt = base::Base64DecodeString(fields[1].substr(2));
  if (!salt) return base::Errorf("cannot decode SCRAM-SHA-1 salt sent by server: {}", base::Quote(fields[1]));
  base::Result<int64_t> iterations = base::Atoi(fields[2].substr(2));
  if (!iterations)
    return base::Errorf("server sent an invalid SCRAM-SHA-1 iteration count: {}", base::Quote(fields[2]));
  if (*iterations < 1)
    return base::Errorf("server sent an invalid SCRAM-SHA-1 iteration count: {} (below 1)", base::Quote(fields[2]));
  // Both bounds are checked before the count is narrowed to int and before any salting starts.
  if (*iterations > kMaxIterations) {
    return base::Errorf("server sent an invalid SCRAM-SHA-1 iteration count: {} (above {})", base::Quote(fields[2]),
                        kMaxIterations);
  }

  base::Result<std::string> salted = saltPassword(*salt, static_cast<int>(*iterations));
  if (!salted) return salted.error();
  salted_pass_ = std::move(*salted);

  // "biws" is the base64 form of "n,,", the header sent in step 1. The transcript must be complete
  // here, before clientProof reads it, and leaves out ",p=" because the proof can't cover itself.
  auth_msg_ += ",c=biws,r=";
  auth_msg_ += server_nonce_;
  base::Result<std::string> proof = clientProof();
  if (!proof) return proof.error();
  out_ = "c=biws,r=";
  out_ += server_nonce_;
  out_ += ",p=";
  out_ += base::Base64Encode(*proof);
  return {};
}

base::Error Client::step3(std::string_view in) {
  const std::vector<std::string_view> fields = Split(in);
  if (fields.size() == 1 && fields[0].starts_with("e="))
    return base::Errorf("SCRAM-SHA-1 authentication error: {}", fields[0].substr(2));
  if (fields.size() == 1 && fields[0].starts_with("v=")) {
    base::Result<std::string> want = serverSignature();
    if (!want) return want.error();
    const std::string_view got = fields[0].substr(2);
    // In constant time: the signature proves the server knows the password.
    if (got.size() != want->size() || CRYPTO_memcmp(got.data(), want->data(), got.size()) != 0)
      return base::Errorf("cannot authenticate SCRAM-SHA-1 server signature: {}", base::Quote(got));
    return {};
  }
  return base::Errorf("unsupported SCRAM-SHA-1 final message from server: {}", base::Quote(in));
}

// Hi() of RFC 5802, which is PBKDF2 with one hash length of output; step2 has checked the count.
base::Result<std::string> Client::saltPassword(std::string_view salt, int iterations) const {
  const EVP_MD* md = new_hash_();
  // The output is as long as the hash's digest, for example 20 bytes for SHA-1 and 32 for SHA-256.
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  if (PKCS5_PBKDF2_HMAC(pass_.data(), static_cast<int>(pass_.size()), Data(salt), static_cast<int>(salt.size()),
                        iterations, md, static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return std::unexpected(OpenSSLError("PBKDF2 failed"));
  return out;
}

// The proof is the client key XORed with an HMAC keyed by that key's hash. A server that stores
// only the hash can compute the same HMAC, XOR it away to recover the client key, and check that
// its hash matches.
base::Result<std::string> Client::clientProof() const {
  const EVP_MD* md = new_hash_();
  base::Result<std::string> client_key = Hmac(md, salted_pass_, "Client Key");
  if (!client_key) return client_key;
  base::Result<std::string> stored_key = Hash(md, *client_key);
  if (!stored_key) return stored_key;
  base::Result<std::string> proof = Hmac(md, *stored_key, auth_msg_);
  if (!proof) return proof;
  // Both strings are one digest long, so the index is valid in each.
  for (std::size_t i = 0; i < proof->size(); ++i) (*proof)[i] = static_cast<char>((*proof)[i] ^ (*client_key)[i]);
  return proof;
}

// Depends on salted_pass_ and auth_msg_ as step2 left them. The result is base64 so that step3 can
// compare it with the server's text without decoding that.
base::Result<std::string> Client::serverSignature() const {
  const EVP_MD* md = new_hash_();
  base::Result<std::string> server_key = Hmac(md, salted_pass_, "Server Key");
  if (!server_key) return server_key;
  base::Result<std::string> sig = Hmac(md, *server_key, auth_msg_);
  if (!sig) return sig;
  return base::Base64Encode(*sig);
}

}  // namespace quillon::scram
