// The client side of SCRAM authentication (RFC 5802) without channel binding, for the SASL
// mechanisms SCRAM-SHA1, SCRAM-SHA256 and SCRAM-SHA512 of key-value connections.
//
// A Client builds the client's messages, checks the server's, salts the password (PBKDF2 with HMAC
// over the chosen hash), computes the client proof and verifies the server's signature. It does no
// input or output: the caller carries Out() to the server and hands the server's answers to Step.
//
// Calling order: Step("") and send Out() as the first message; Step(server-first) and send Out()
// as the final message; Step(server-final). Authentication succeeded when that third Step gives
// false and Err() is nil. The first error ends the exchange; from then on, as after the third
// step, Step does nothing and gives false. Error texts name SCRAM-SHA-1 whatever the hash, as
// peers and logs have always seen them.
//
// Thread safety: a Client serves one exchange on one connection, one step at a time; it is not
// safe for concurrent use. A new connection takes a new Client. It holds the password, so it has
// no text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"

namespace quillon::scram {

// The most PBKDF2 iterations a server may ask for. Servers ask for some thousands (4096 is the
// usual count, 15000 a high one); this is a few times that, a fraction of a second of one core.
// The count comes before the server has proved anything, and salting runs to its end whatever
// the connection's deadline: a larger count would hold the connection for hours (2^31 is some
// twenty minutes of one core with the cheapest hash), so it is refused.
inline constexpr int64_t kMaxIterations = 100'000;

// The hash in use, as OpenSSL names it: EVP_sha1, EVP_sha256 or EVP_sha512.
using HashFunc = const EVP_MD* (*)();

class Client {
 public:
  // At step 0, with no nonce yet.
  Client(HashFunc new_hash, std::string user, std::string pass);

  // Runs the next step on the server's last message (nothing on the first call); true while the
  // exchange needs another message from the server.
  bool Step(std::string_view in);
  // The message to send after the latest step; empty once the exchange is over.
  std::string_view Out() const { return out_; }
  // The first error met, nil while there is none.
  const base::Error& Err() const { return err_; }

  // Uses this client nonce instead of drawing one (before the first step): how a known exchange
  // is replayed.
  void SetNonce(std::string nonce) { client_nonce_ = std::move(nonce); }

 private:
  base::Error step1();
  base::Error step2(std::string_view in);
  base::Error step3(std::string_view in);
  base::Result<std::string> saltPassword(std::string_view salt, int iterations) const;
  base::Result<std::string> clientProof() const;
  base::Result<std::string> serverSignature() const;

  HashFunc new_hash_;
  std::string user_;
  std::string pass_;
  int step_ = 0;
  std::string out_;
  base::Error err_{};
  std::string client_nonce_;
  std::string server_nonce_;
  std::string salted_pass_;
  std::string auth_msg_;
};

inline Client NewClient(HashFunc new_hash, std::string user, std::string pass) {
  return Client(new_hash, std::move(user), std::move(pass));
}

}  // namespace quillon::scram
