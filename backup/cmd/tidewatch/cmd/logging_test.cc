/*
 * Checks SetupLogging against real directories: what reaches the log file, with which modes, and
 * what a failed set-up leaves alone. SetupLogging changes settings of the whole process, so the
 * fixture saves the default logger and umask and puts them back after each test, along with
 * resetting plumelog, standard error and crash output.
 */
#include "backup/cmd/tidewatch/cmd/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backup/internal/utils/crash/crash.h"
#include "backup/internal/utils/logging/setup/stderr.h"
#include "base/slog.h"
#include "plumelog/plumelog.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;

class SetupLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // The mode checks need a known umask: 022 leaves 0755 and 0644 as requested, while 077 would
    // turn them into 0700 and 0600.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    base::slog::SetDefault(saved_default_);
    plumelog::ResetForTesting();
    utils::logging::setup::SetStderr({});
    utils::crash::SetCrashOutput(-1);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static fs::perms Mode(const std::string& path) { return fs::status(path).permissions(); }

  toolshed::testutil::TempDir tmp_{"tw-setup"};
  std::string dir_;
  mode_t old_umask_ = 0;
  // Taken when the fixture is constructed, so before a test body can replace the default logger.
  const base::slog::Logger saved_default_ = base::slog::Default();
};

TEST_F(SetupLoggingTest, BothLogPathsGoToTheFile) {
  const std::string tmp = dir_ + "/staging/tmp";  // parents missing
  auto ic = SetupLogging(tmp, "restore.log");
  ASSERT_TRUE(ic) << ic.error().Message();
  base::slog::Default().Info("restored", "bucket", "b");
  plumelog::Log("done");
  // Close returns an error that is true on failure, so ASSERT_FALSE means it succeeded.
  ASSERT_FALSE((*ic)->Close());

  const std::string path = tmp + "/logs/restore.log";
  EXPECT_EQ(Mode(tmp + "/logs"), static_cast<fs::perms>(0755));
  EXPECT_EQ(Mode(path), static_cast<fs::perms>(0644));

  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )";
  const std::string got = Read(path);
  // FullMatch covers the whole file, so an extra, missing or reordered line fails. The three start
  // lines come first because SetupLogging logs them before it returns; the slog record has its own
  // time and no stamp.
  const std::string want = stamp + R"(\(Cmd\) backup_cmd_tidewatch_cmd_test version \S+ \(\S+\) Hostname: .*\n)" +
                           stamp + R"(\(Cmd\) .*\n)" +                                  //
                           stamp + fmt::format(R"(\(Cmd\) PID is {}\n)", ::getpid()) +  //
                           R"(time=\S+ level=INFO msg=restored bucket=b\n)" +           //
                           stamp + "done\n";
  EXPECT_TRUE(RE2::FullMatch(got, want)) << got;

  // A second set-up appends.
  auto again = SetupLogging(tmp, "restore.log");
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE((*again)->Close());
  EXPECT_THAT(Read(path), ::testing::StartsWith(got));
  // Longer even though the test logs nothing more: the second set-up writes its own start lines.
  EXPECT_GT(Read(path).size(), got.size());
}

TEST_F(SetupLoggingTest, FailuresRedirectNothing) {
  // A regular file where a parent directory is needed, so creating "logs" below it fails.
  std::ofstream(dir_ + "/plain") << "x";
  // Here "logs" exists, so set-up gets past the mkdir step and fails at opening, because the log
  // file's name is taken by a directory.
  fs::create_directories(dir_ + "/tmp/logs/collect-logs.log");
  const struct {
    std::string tmp;
    std::string want;
  } cases[] = {
      {dir_ + "/plain", "could not create log directory: mkdir " + dir_ + "/plain: not a directory"},
      {dir_ + "/tmp", "could not open log file: open " + dir_ + "/tmp/logs/collect-logs.log: is a directory"},
  };
  for (const auto& c : cases) {
    auto ic = SetupLogging(c.tmp, "collect-logs.log");
    ASSERT_FALSE(ic) << c.tmp;
    EXPECT_EQ(ic.error().Message(), c.want);
    // The default logger is replaced only after the file has opened, so both failures must leave
    // the saved handler in place.
    EXPECT_EQ(base::slog::Default().handler(), saved_default_.handler());
  }
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
