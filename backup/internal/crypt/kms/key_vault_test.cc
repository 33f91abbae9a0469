/*
 * Checks the vault address pattern against whole URLs, both ones it must split and near misses it
 * must refuse. Each table row gives the two expected groups, or null for no match.
 */
#include "backup/internal/crypt/kms/key_vault.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace backup::crypt::kms {
namespace {

TEST(KeyVaultURLRE, SplitsVaultAndKey) {
  // Checked first because a pattern that failed to compile matches nothing, and the null rows
  // would then pass for the wrong reason.
  ASSERT_TRUE(KeyVaultURLRE().ok()) << KeyVaultURLRE().error();
  EXPECT_EQ(KeyVaultURLRE().NumberOfCapturingGroups(), 2);
  struct Case {
    const char* url;
    const char* vault;  // null: no match
    const char* key;
  };
  const Case cases[] = {
      {"https://backups.vault.example.net/keys/repo-key", "https://backups.vault.example.net/", "repo-key"},
      {"https://a.b-2.vault.cloud.example/keys/k1", "https://a.b-2.vault.cloud.example/", "k1"},
      {"https://vault.example.net/keys/k", "https://vault.example.net/", "k"},
      // "vault" must be a whole label.
      {"https://myvault.example.net/keys/k", nullptr, nullptr},
      {"https://backups.vaults.example.net/keys/k", nullptr, nullptr},
      // HTTPS only; lower-case hosts; a key name and nothing after it.
      {"http://backups.vault.example.net/keys/k", nullptr, nullptr},
      {"https://Backups.vault.example.net/keys/k", nullptr, nullptr},
      {"https://backups.vault.example.net/keys/", nullptr, nullptr},
      {"https://backups.vault.example.net/keys/k/0123", nullptr, nullptr},
      {"https://backups.vault.example.net/secrets/k", nullptr, nullptr},
      {"https://backups.vault.example.net/x/keys/k", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string vault, key;
    // FullMatch fills the strings from groups 1 and 2 in order, so the group count checked above
    // matters here.
    const bool matched = re2::RE2::FullMatch(c.url, KeyVaultURLRE(), &vault, &key);
    ASSERT_EQ(matched, c.vault != nullptr) << c.url;
    // Rows without a match hold null pointers, which must not be compared with a std::string.
    if (!matched) continue;
    EXPECT_EQ(vault, c.vault) << c.url;
    EXPECT_EQ(key, c.key) << c.url;
  }
}

}  // namespace
}  // namespace backup::crypt::kms
