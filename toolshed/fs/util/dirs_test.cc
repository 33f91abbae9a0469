/*
 * Runs the listing and creation functions against real files in a temporary directory held by the
 * fixture. A base::Error converts to true when it holds a failure, so ASSERT_FALSE and
 * EXPECT_FALSE around calls that return one demand success, while a base::Result converts to true
 * on success.
 */
#include "toolshed/fs/util/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace toolshed::fs::util {
namespace {

using ::testing::ElementsAre;
namespace stdfs = std::filesystem;

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string Path(std::string_view name) const { return dir_.Path(name); }

  testutil::TempDir dir_{"fsutil-dirs"};
};

MATCHER_P2(Entry, name, is_dir, "") { return arg.name == name && arg.is_dir == is_dir; }

TEST_F(DirsTest, ReadDirSortsAndDoesNotFollowLinks) {
  ASSERT_EQ(::mkdir(Path("b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0700), 0);
  ASSERT_FALSE(WriteFile(Path("c"), "x", 0));
  // The link's target is a directory, so following it would yield true; '0' sorts before 'a', so
  // it must also come first although it was created last.
  ASSERT_EQ(::symlink(Path("a").c_str(), Path("0link").c_str()), 0);

  base::Result<std::vector<DirEntry>> entries = ReadDir(dir_.path());
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_THAT(*entries, ElementsAre(Entry("0link", false), Entry("a", true), Entry("b", true), Entry("c", false)));

  base::Result<std::vector<std::string>> subdirs = ListSubdirs(dir_.path());
  ASSERT_TRUE(subdirs) << subdirs.error().Message();
  EXPECT_THAT(*subdirs, ElementsAre("a", "b"));
  EXPECT_THAT(ListSubdirs(Path("a")).value(), ElementsAre());
}

TEST_F(DirsTest, ReadDirFailures) {
  base::Result<std::vector<DirEntry>> missing = ReadDir(Path("gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + Path("gone") + ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), ErrNotExist));

  ASSERT_FALSE(WriteFile(Path("file"), "x", 0));
  // ListSubdirs hands on the error from ReadDir, so the failed open is what it reports.
  base::Result<std::vector<std::string>> file = ListSubdirs(Path("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "open " + Path("file") + ": not a directory");
}

TEST_F(DirsTest, MkdirAll) {
  // With mask 022 a mode of 0777 becomes 0755. The mask belongs to the whole process, hence the
  // restore after the loop.
  const mode_t old_mask = ::umask(022);
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    const std::string top = Path(sync ? "synced" : "plain");
    // The doubled and the trailing slash check that neither is taken for an empty element.
    const std::string deep = top + "/b//c/";
    ASSERT_FALSE(MkdirAll(deep, 0777, sync));
    EXPECT_TRUE(stdfs::is_directory(top + "/b/c"));
    struct stat st {};
    ASSERT_EQ(::stat(top.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the permission mask applies";
    EXPECT_FALSE(MkdirAll(deep, 0777, sync)) << "an existing directory is no error";
    EXPECT_FALSE(MkdirAll(top, 0777, sync));
  }
  ::umask(old_mask);

  ASSERT_FALSE(WriteFile(Path("file"), "x", 0));
  base::Error on_file = MkdirAll(Path("file"), 0700, true);
  EXPECT_EQ(on_file.Message(), "mkdir " + Path("file") + ": not a directory");
  // The stat of file/sub fails, so the call recurses to file, finds that it is no directory and
  // names it, not file/sub, in the message.
  base::Error below_file = MkdirAll(Path("file/sub"), 0700, true);
  EXPECT_EQ(below_file.Message(), "mkdir " + Path("file") + ": not a directory");

  // Relative paths: the parent of a single element is the working directory.
  const std::string cwd = stdfs::current_path();
  stdfs::current_path(dir_.path());
  EXPECT_FALSE(MkdirAll("rel", 0700, true));
  EXPECT_FALSE(MkdirAll("rel/x/y", 0700, true));
  stdfs::current_path(cwd);
  EXPECT_TRUE(stdfs::is_directory(Path("rel/x/y")));
}

}  // namespace
}  // namespace toolshed::fs::util
