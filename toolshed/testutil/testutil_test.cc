#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plumelog/plumelog.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/log_capture.h"
#include "toolshed/testutil/process.h"
#include "toolshed/testutil/temp_dir.h"

namespace toolshed::testutil {
namespace {

TEST(ChildProcessTest, ReadsLinesAfterTheFirst) {
  ChildProcess child({"/bin/sh", "-c", "echo 1 2; printf 'kv 3\\r\\nlast'"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child.first_line(), "1 2");
  EXPECT_EQ(child.ReadLine(), "kv 3");
  EXPECT_EQ(child.ReadLine(), "last") << "a last line without a line feed";
  EXPECT_EQ(child.ReadLine(), std::nullopt);
}

TEST(ChildProcessTest, ALineThatNeverComesEndsTheWait) {
  ChildProcess child({"/bin/sh", "-c", "echo ports; exec sleep 60"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child.ReadLine(50 * base::kMillisecond), std::nullopt);
}

TEST(TempDirTest, RemovedWithItsContents) {
  std::string path;
  {
    TempDir dir("testutil");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("testutil-", 0), 0u) << path;
    std::filesystem::create_directories(dir.Path("a/b"));
    std::ofstream(dir.Path("a/b/f")) << "x";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(dir.Path("a/../f"), path + "/f");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(EventuallyTest, AwaitsAConditionOrGivesUp) {
  std::atomic<bool> done{false};
  std::thread setter([&] { done = true; });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  setter.join();
  int checks = 0;
  EXPECT_FALSE(Eventually([&] { return ++checks < 0; }, 20 * base::kMillisecond));
  EXPECT_GE(checks, 2) << "checked again at the deadline";
}

// A logging hook of the shape the recording logger serves.
enum class hookLevel : int { quiet, loud };
class hookLogger {
 public:
  virtual ~hookLogger() = default;
  virtual base::Error Log(hookLevel level, int offset, fmt::string_view format, fmt::format_args args) = 0;
};
std::shared_ptr<hookLogger> installedHook;

TEST(RecordingLoggerTest, RecordsWhileInstalledAndAwaitsLines) {
  {
    RecordingLogger<hookLogger> log([](std::shared_ptr<hookLogger> l) { installedHook = std::move(l); });
    ASSERT_NE(installedHook, nullptr);
    std::thread writer([] {
      for (int i = 0; i < 3; ++i) (void)installedHook->Log(hookLevel::loud, 1, "line {}", fmt::make_format_args(i));
    });
    EXPECT_TRUE(log.Await("line", 3));
    writer.join();
    (void)installedHook->Log(hookLevel::quiet, 2, "other", fmt::make_format_args());
    EXPECT_EQ(log.Texts(hookLevel::loud), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    EXPECT_EQ(log.Count("line"), 3u);
    const auto lines = log.Take();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], (LogLine<hookLevel>{hookLevel::quiet, "other"}));
    EXPECT_EQ(lines[3].offset, 2);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(log.Await("line", 1, std::chrono::milliseconds(1)));
  }
  EXPECT_EQ(installedHook, nullptr);
}

TEST(ConsoleLogCaptureTest, OneLineAWriteWithoutTimeOrColour) {
  {
    ConsoleLogCapture log;
    plumelog::Warnf("a {}", 1);
    plumelog::Debugf("not shown");
    plumelog::Log("two\nlines");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"WARN: a 1", "two\nlines"}));
    EXPECT_EQ(log.Matching("a 1"), (std::vector<std::string>{"WARN: a 1"}));
    EXPECT_EQ(log.Take(), "WARN: a 1\ntwo\nlines\n");
    EXPECT_EQ(log.Text(), "");
  }
  ConsoleLogCapture debug({.debug = true});
  plumelog::Debugf("shown");
  EXPECT_EQ(debug.Text(), "DEBU: shown\n");
}

}  // namespace
}  // namespace toolshed::testutil
