/*
 * Holds the compiled pattern in a function-local static, which C++ initialises once even when
 * threads race to it.
 */
#include "backup/internal/crypt/kms/key_vault.h"

#include <re2/re2.h>

namespace backup::crypt::kms {

const re2::RE2& KeyVaultURLRE() {
  static const re2::RE2 re(R"(^(https://(?:[a-z0-9-]+\.)*vault\.[a-z0-9.-]+/)keys/([^/]+)$)", [] {
    re2::RE2::Options options;
    options.set_longest_match(true);
    return options;
  }());
  return re;
}

}  // namespace backup::crypt::kms
