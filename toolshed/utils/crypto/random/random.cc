#include "toolshed/utils/crypto/random/random.h"

#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace toolshed::utils::crypto::random {

namespace {

base::Result<uint64_t> Draw() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::unexpected(base::Errorf("crypto random source failed: {}", text));
  }
  return v;
}

}  // namespace

base::Result<int64_t> Integer(int64_t min, int64_t max) {
  if (min > max) return std::unexpected(base::Errorf("invalid random range [{}, {}]", min, max));
  // In unsigned arithmetic so that the full int64 range works; count == 0 means all 2^64 values.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t count = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  // Draws above `limit` would make the low residues more likely than the others: draw again.
  const uint64_t limit = count == 0 ? kMax : kMax - (kMax % count + 1) % count;
  for (;;) {
    base::Result<uint64_t> v = Draw();
    if (!v) return std::unexpected(v.error());
    if (*v > limit) continue;
    if (count == 0) return static_cast<int64_t>(*v);
    return static_cast<int64_t>(static_cast<uint64_t>(min) + *v % count);
  }
}

}  // namespace toolshed::utils::crypto::random
