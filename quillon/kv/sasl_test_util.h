// Helpers of the SASL handlers' tests: a server status as the answer path hands it to a handler,
// and the server's side of a SCRAM exchange, computed here from RFC 5802 on its own (PBKDF2, HMAC
// and the hash straight from OpenSSL), so that it shares no code with the client it checks.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace quillon::testing {

// The KeyValueError of a response status other than success.
inline base::Error StatusErr(memd::StatusCode status) {
  KeyValueError kv;
  kv.InnerError = getKvStatusCodeError(status);
  kv.StatusCode = status;
  return MakeError(std::move(kv));
}

class ScramServer {
 public:
  ScramServer(const EVP_MD* md, std::string password) : md_(md), password_(std::move(password)) {}

  // The server-first message for a client-first message "n,,n=<user>,r=<nonce>"; empty when the
  // message is not of that form.
  std::string First(std::string_view client_first) {
    if (!client_first.starts_with("n,,")) return {};
    client_first_bare_ = std::string(client_first.substr(3));
    const std::size_t r = client_first_bare_.find(",r=");
    if (r == std::string::npos) return {};
    nonce_ = client_first_bare_.substr(r + 3) + "srv-part";
    server_first_ = "r=" + nonce_ + ",s=" + base::Base64Encode(salt_) + ",i=" + std::to_string(iterations_);
    return server_first_;
  }

  // The server-final message "v=<signature>" for a client-final message whose nonce and proof are
  // right; empty otherwise.
  std::string Final(std::string_view client_final) {
    const std::string head = "c=biws,r=" + nonce_;
    if (!client_final.starts_with(head + ",p=")) return {};
    const std::string auth_msg = client_first_bare_ + "," + server_first_ + "," + head;
    std::string salted(static_cast<std::size_t>(EVP_MD_get_size(md_)), '\0');
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()), Data(salt_),
                      static_cast<int>(salt_.size()), iterations_, md_, static_cast<int>(salted.size()),
                      reinterpret_cast<unsigned char*>(salted.data()));
    const std::string client_key = Hmac(salted, "Client Key");
    std::array<unsigned char, EVP_MAX_MD_SIZE> stored{};
    unsigned int stored_len = 0;
    EVP_Digest(client_key.data(), client_key.size(), stored.data(), &stored_len, md_, nullptr);
    std::string proof = Hmac(std::string(reinterpret_cast<const char*>(stored.data()), stored_len), auth_msg);
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ client_key[i]);
    if (client_final.substr(head.size() + 3) != base::Base64Encode(proof)) return {};
    return "v=" + base::Base64Encode(Hmac(Hmac(salted, "Server Key"), auth_msg));
  }

 private:
  static const unsigned char* Data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
  std::string Hmac(std::string_view key, std::string_view data) const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(md_, key.data(), static_cast<int>(key.size()), Data(data), data.size(), out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
  }

  const EVP_MD* md_;
  std::string password_;
  std::string salt_ = "tidewatch-salt";
  int iterations_ = 4096;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
};

}  // namespace quillon::testing
