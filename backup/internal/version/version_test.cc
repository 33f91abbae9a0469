/*
 * Checks how a program path is cut to its last element, and that the captured command line and the
 * build values have the expected form.
 */
#include "backup/internal/version/version.h"

#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace backup::version {
namespace {

TEST(CmdFromPath, LastElement) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/opt/x/bin/prog/", "prog"},
      {"/opt/x/bin/prog", "prog"},
      {"prog//", "prog"},
      {"./tidewatch", "tidewatch"},
      {"tidewatch", "tidewatch"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CmdFromPath(c.path), c.want) << c.path;
}

TEST(Version, StartUpValues) {
  // The command line is captured before main: this binary's own name.
  ASSERT_FALSE(Args().empty());
  // Ties the test to the name its binary is started by; renaming the build target means changing
  // this text.
  EXPECT_EQ(Cmd(), "backup_version_test");
  // FullMatch has to cover the whole text, so extra characters around the number fail.
  EXPECT_TRUE(RE2::FullMatch(std::string(ID), R"(\d+\.\d+\.\d+-\d+)")) << ID;
  EXPECT_TRUE(Hash == "unknown" || RE2::FullMatch(std::string(Hash), "[0-9a-f]{7,}")) << Hash;
}

}  // namespace
}  // namespace backup::version
