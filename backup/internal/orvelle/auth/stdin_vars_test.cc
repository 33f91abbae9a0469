#include "backup/internal/orvelle/auth/stdin_vars.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace backup::orvelle::auth {
namespace {

TEST(ParseStdinVarsTest, Lines) {
  struct Case {
    std::string text;
    StdinVars want;
  };
  const Case cases[] = {
      {"", {}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},      // "\r\n" line ends
      {"\n\nA=1\n\r\n\nB=2", {{"A", "1"}, {"B", "2"}}},  // blank lines; no final line end
      {"A=x=y==\nB=\n", {{"A", "x=y=="}, {"B", ""}}},    // split at the first "="
      {"A=1\nA=2\n", {{"A", "2"}}},                      // the later line wins
      {"=v\n", {{"", "v"}}},
      {"A=1\rB\n", {{"A", "1\rB"}}},  // only a "\r" right before "\n" is a line end
  };
  for (const Case& c : cases) {
    base::Result<StdinVars> vars = ParseStdinVars(c.text);
    ASSERT_TRUE(vars.has_value()) << c.text << ": " << vars.error().Message();
    EXPECT_EQ(*vars, c.want) << c.text;
  }
}

TEST(ParseStdinVarsTest, Errors) {
  std::string longest = "A=" + std::string(kMaxStdinVarLine - 2, 'x');
  EXPECT_TRUE(ParseStdinVars(longest + "\n").has_value());
  EXPECT_TRUE(ParseStdinVars(longest).has_value());

  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"A=1\nOV_BRISK_GRPC_CERT_PATH\nB=2\n", "invalid stdin var line"},
      // Too long a line is an error, not the silent end of the input.
      {"A=1\n" + longest + "x\nB=2\n", "stdin var line longer than 65535 bytes"},
      {longest + "\r\n", "stdin var line longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    base::Result<StdinVars> vars = ParseStdinVars(c.text);
    ASSERT_FALSE(vars.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(vars.error().Message(), c.want);
  }
}

TEST(ReadStdinVarsTest, ReadsToTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than one read's worth, so the input arrives in pieces.
  std::string big = "BIG=" + std::string(40000, 'b') + "\n";
  std::string text = "A=1\n" + big + "B=2";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  base::Result<StdinVars> vars = ReadStdinVars(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(vars.has_value()) << vars.error().Message();
  EXPECT_EQ(vars->size(), 3u);
  EXPECT_EQ(vars->at("B"), "2");

  // A failed read is reported, not taken for an empty input.
  base::Result<StdinVars> failed = ReadStdinVars(-1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "could not read stdin: Bad file descriptor");
}

}  // namespace
}  // namespace backup::orvelle::auth
