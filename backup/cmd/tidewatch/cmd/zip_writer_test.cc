/*
 * Runs the writer on real files in a temporary directory and reads the archives back through the
 * ziptest helpers. The cases cover a full archive, a refused duplicate name, an archive without
 * entries and a path that cannot be created. The fixture sets a strict umask for each test and
 * puts the old one back afterwards.
 */
#include "backup/cmd/tidewatch/cmd/zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/cmd/tidewatch/cmd/ziptest.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::cmd::tidewatch::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/out.zip";
    // Under this umask a plain creation with 0660 would end up as 0600, so the mode checks notice
    // a mode left to the umask.
    old_umask_ = ::umask(077);  // the zip's mode must not depend on it
  }
  void TearDown() override {
    ::umask(old_umask_);
  }

  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permission and special bits.
    return st.st_mode & 07777;
  }

  toolshed::testutil::TempDir tmp_{"tw-zip"};
  std::string dir_, path_;
  mode_t old_umask_ = 0;
};

TEST_F(ZipWriterTest, EntriesComeBackDeflatedInOrderWithoutTimes) {
  {  // an older file of that name, with its own mode, is emptied and given the writer's mode
    std::ofstream(path_) << "not a zip";
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  }
  base::Result<std::unique_ptr<ZipWriter>> w = ZipWriter::Create(path_, 0660);
  ASSERT_TRUE(w) << w.error().Message();
  // The old content is gone right after Create, and libzip has written nothing yet.
  EXPECT_EQ(fs::file_size(path_), 0u);

  std::string big;  // several of libzip's reads, and not all alike
  // Lines run 0, 7919, 15838 and so on until the text reaches 3 MiB.
  for (uint64_t i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i * 7919) + "\n";
  ASSERT_FALSE((*w)->CreateEntry("top/a.json"));
  ASSERT_FALSE((*w)->Write("{\"a\":"));
  ASSERT_FALSE((*w)->Write("1}"));
  // Gets no bytes, so it shares its spool offset with the next entry and must still come back
  // empty.
  ASSERT_FALSE((*w)->CreateEntry("top/empty.log"));
  ASSERT_FALSE((*w)->CreateEntry("top/big.log"));
  ASSERT_FALSE((*w)->Write(big));
  // The name holds UTF-8 bytes outside ASCII, which must come back unchanged.
  ASSERT_FALSE((*w)->CreateEntry("top/dir/\xc3\xa9t\xc3\xa9.txt"));
  ASSERT_FALSE((*w)->Write("last"));
  base::Error err = (*w)->Close();
  ASSERT_FALSE(err) << err.Message();

  const std::vector<ziptest::Entry> entries = ziptest::ReadZip(path_);
  EXPECT_THAT(ziptest::Names(entries),
              ElementsAre("top/a.json", "top/empty.log", "top/big.log", "top/dir/\xc3\xa9t\xc3\xa9.txt"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].data, "{\"a\":1}");
  EXPECT_EQ(entries[1].data, "");
  // Compared as a bool so that a failure does not print megabytes of text.
  EXPECT_TRUE(entries[2].data == big) << "big entry differs, " << entries[2].data.size() << " bytes";
  EXPECT_EQ(entries[3].data, "last");
  for (const ziptest::Entry& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  for (const ziptest::HeaderTimes& t : ziptest::DosTimes(path_)) {
    EXPECT_EQ(t.central, 0u);
    EXPECT_EQ(t.local, 0u);
  }
  EXPECT_EQ(Mode(path_), 0660);
  // An independent reader checks the archive and its checksums after the headers were patched.
  EXPECT_EQ(std::system(("unzip -tqq " + path_).c_str()), 0);
  // The spool leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ZipWriterTest, ARefusedEntryKeepsTheOthers) {
  base::Result<std::unique_ptr<ZipWriter>> w = ZipWriter::Create(path_, 0660);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_FALSE((*w)->CreateEntry("x"));
  ASSERT_FALSE((*w)->Write("first"));
  base::Error err = (*w)->CreateEntry("x");
  EXPECT_EQ(err.Message(), "file already exists");
  // The refused name leaves no current entry, so this write fails and cannot end up in the first
  // "x", whose data is checked below.
  EXPECT_THAT((*w)->Write("meant for the refused one").Message(), HasSubstr("no zip entry"));
  ASSERT_FALSE((*w)->Close());
  EXPECT_THAT((*w)->Write("late").Message(), HasSubstr("closed"));
  const std::vector<ziptest::Entry> entries = ziptest::ReadZip(path_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "first");
}

TEST_F(ZipWriterTest, NoEntriesIsTheEmptyArchive) {
  base::Result<std::unique_ptr<ZipWriter>> w = ZipWriter::Create(path_, 0660);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_THAT((*w)->Write("orphan").Message(), HasSubstr("no zip entry"));
  ASSERT_FALSE((*w)->Close());
  // An end record with no comment and nothing before it.
  EXPECT_EQ(fs::file_size(path_), 22u);
  EXPECT_TRUE(ziptest::ReadZip(path_).empty());
  EXPECT_EQ(Mode(path_), 0660);
}

TEST_F(ZipWriterTest, CreateFailsWhereNoFileCanBe) {
  base::Result<std::unique_ptr<ZipWriter>> w = ZipWriter::Create(dir_ + "/missing/out.zip", 0660);
  // The missing parent directory is reported by Create itself, before any entry is written.
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace backup::cmd::tidewatch::cmd
