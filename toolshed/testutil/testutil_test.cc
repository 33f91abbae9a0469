#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "toolshed/testutil/eventually.h"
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

}  // namespace
}  // namespace toolshed::testutil
