/*
 * Compares whole output strings, which pins the member order, the missing blanks and the escaping
 * of the client-info JSON as well as the scheme trimming.
 */
#include "quillon/core/client_info.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(ClientInfoTest, ClientInfoString) {
  EXPECT_EQ(clientInfoString("c1a2/00ff", ""), R"({"a":"quillon/v10.9.0","i":"c1a2/00ff"})");
  EXPECT_EQ(clientInfoString("id", "tidewatch/1.0"), R"({"a":"quillon/v10.9.0 tidewatch/1.0","i":"id"})");
  EXPECT_EQ(clientInfoString("<id>", "a&b"), R"({"a":"quillon/v10.9.0 a\u0026b","i":"\u003cid\u003e"})");
}

TEST(ClientInfoTest, TrimSchemePrefix) {
  EXPECT_EQ(trimSchemePrefix("quills://10.0.0.1:11210"), "10.0.0.1:11210");
  EXPECT_EQ(trimSchemePrefix("10.0.0.1:11210"), "10.0.0.1:11210");
  // A second "://" inside the path must survive, which a search from the end would break.
  EXPECT_EQ(trimSchemePrefix("ws://host:8091/p://q"), "host:8091/p://q");
}

}  // namespace
}  // namespace quillon
