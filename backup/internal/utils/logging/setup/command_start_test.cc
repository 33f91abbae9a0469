#include "backup/internal/utils/logging/setup/command_start.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backup/internal/version/version.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::utils::logging::setup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CommandStartTest, LogsNameVersionArgumentsAndPid) {
  std::optional<toolshed::testutil::ConsoleLogCapture> log;
  log.emplace(toolshed::testutil::ConsoleLogCapture::Options{.caller = true});
  const std::vector<std::string> args = {"/opt/x/bin/prog/", "restore", "-u", "admin", "-p", "secret", "--archive", "/a"};
  LogCommandStart(args);
  const std::string got = log->Text();
  log.reset();

  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << got;
  EXPECT_THAT(lines[0], ::testing::StartsWith(fmt::format("(Cmd) prog version {} ({}) Hostname: ", version::ID, version::Hash)));
  EXPECT_THAT(lines[0], HasSubstr(" OS: linux Version: "));
  EXPECT_EQ(lines[1], "(Cmd) restore -u <ud>admin</ud> -p ***** --archive /a");
  EXPECT_EQ(lines[2], fmt::format("(Cmd) PID is {}", ::getpid()));
  EXPECT_THAT(got, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace backup::utils::logging::setup
