/*
 * Draws identifiers from OpenSSL's random generator and renders them as hexadecimal text, high
 * digit of each byte first.
 */
#include "quillon/core/ovuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "quillon/core/log.h"

namespace quillon {

OvUID randomOvUID() {
  OvUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    const unsigned long code = ERR_get_error();
    // Zero means OpenSSL queued no error, and a code without a known text yields null; the log
    // call's fallback covers both.
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    LogExf(LogWarn, 0, "Crypto read failed: {}", reason ? reason : "random source unavailable");
  }
  return id;
}

std::string formatOvUID(const OvUID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace quillon
