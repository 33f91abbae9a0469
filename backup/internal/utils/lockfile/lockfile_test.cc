/*
 * Tests the lock file against a real temporary directory, with contents written by hand where
 * another holder is needed. The fixture makes Lockfile objects for one path and reads back the
 * file's text and mode. ExpectRefused holds the checks shared by the refusal cases: the exact
 * error text, an unlocked object and unchanged file contents. A reaped child process supplies a
 * pid for the stale case, and the test's own pid stands for a live holder.
 */
#include "backup/internal/utils/lockfile/lockfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::utils::lockfile {
namespace {

std::string ThisHost() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string ContentsOf(const std::string& host, int64_t pid) {
  // Doubled braces are literal braces in the format string. Host "h" and pid 12 give
  // {"hostname":"h","pid":12} and a line end, the text that Lock is expected to write.
  return fmt::format("{{\"hostname\":\"{}\",\"pid\":{}}}\n", host, pid);
}

// A fresh archive directory per test.
class LockfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    path_ = dir_ + "/lock.lk";
  }

  Lockfile New() {
    base::Result<Lockfile> l = NewLockfile(path_);
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
  void Leave(const std::string& text) { std::ofstream(path_) << text; }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  mode_t Mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Lock must fail with this text, leaving the object unlocked and the file as it was.
  void ExpectRefused(const std::string& want) {
    // Taken before Lock runs, so that a refusal which still rewrote or removed the file would
    // show.
    const std::string before = Read();
    Lockfile l = New();
    base::Result<bool> got = l.Lock();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_FALSE(l.Locked());
    EXPECT_EQ(Read(), before);
  }

  toolshed::testutil::TempDir tmp_{"lockfile"};
  // Refers into tmp_, so it must stay declared after it.
  const std::string& dir_ = tmp_.path();
  std::string path_;
};

TEST_F(LockfileTest, LockWritesHolderAndUnlockRemoves) {
  Lockfile l = New();
  ASSERT_EQ(l.Lock(), true);
  EXPECT_TRUE(l.Locked());
  EXPECT_EQ(Read(), ContentsOf(ThisHost(), ::getpid()));
  EXPECT_EQ(Mode(), 0660u);

  // A second Lock does not touch the file.
  base::Result<bool> again = l.Lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "we already have exclusive access to the archive");
  EXPECT_EQ(Read(), ContentsOf(ThisHost(), ::getpid()));

  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that Unlock
  // succeeded.
  EXPECT_FALSE(l.Unlock());
  EXPECT_FALSE(l.Locked());
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Unlocking an unlocked object is no error, even though the file no longer exists.
  EXPECT_FALSE(l.Unlock());

  // The object can be locked again.
  ASSERT_EQ(l.Lock(), true);
  EXPECT_FALSE(l.Unlock());
}

TEST_F(LockfileTest, UnlockFailureKeepsTheLock) {
  Lockfile l = New();
  ASSERT_EQ(l.Lock(), true);
  // Deleting the file behind the object's back makes the unlink in Unlock fail with ENOENT.
  std::filesystem::remove(path_);
  const base::Error err = l.Unlock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove " + path_ + ": no such file or directory");
  EXPECT_TRUE(l.Locked());
}

TEST_F(LockfileTest, TakesOverAStaleLock) {
  // A child that has exited and been reaped: its id runs nothing.
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
  // copied from the test process.
  if (child == 0) ::_exit(0);
  // Reaping matters: until it is waited for, an exited child still occupies its pid and can look
  // like an existing process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  Leave(ContentsOf(ThisHost(), child));
  ::chmod(path_.c_str(), 0400);

  Lockfile l = New();
  ASSERT_EQ(l.Lock(), true);
  EXPECT_EQ(Read(), ContentsOf(ThisHost(), ::getpid()));
  EXPECT_EQ(Mode(), 0660u);
}

TEST_F(LockfileTest, RefusesLiveAndForeignLocks) {
  // This process is the recorded holder and is running, so the file is refused even though the new
  // Lockfile object never locked it.
  Leave(ContentsOf(ThisHost(), ::getpid()));
  ExpectRefused(
      "failure trying to remove stale local lockfile: refusing to remove the lockfile because it's owned by another "
      "active process");

  // Another host's process is never judged from here, even with an id that runs nothing here.
  Leave(ContentsOf("backup-node-2.invalid", 999999999));
  ExpectRefused(
      "failure trying to remove stale local lockfile: the process '999999999' running on 'backup-node-2.invalid' "
      "already holds the lock");
}

TEST_F(LockfileTest, MalformedLockIsInvalid) {
  // Covers text that is not JSON as well as valid JSON of the wrong shape, where the pid is a
  // string instead of a number.
  for (const std::string text : {"", "not json", "{\"hostname\":\"h\",\"pid\":\"12\"}"}) {
    SCOPED_TRACE(text);
    Leave(text);
    ExpectRefused("failure trying to remove stale local lockfile: lockfile at '" + path_ + "' has invalid contents");
    // ExpectRefused does not return the error, so Lock runs once more to get one. The file is
    // still there because a refusal leaves it alone.
    base::Result<bool> got = New().Lock();
    ASSERT_FALSE(got.has_value());
    // The typed error must be reachable through the "failure trying to remove stale local
    // lockfile" wrapping.
    const InvalidLockfileError* invalid = base::As<InvalidLockfileError>(got.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->path, path_);
  }
}

TEST_F(LockfileTest, CreationFailuresComeBackUnchanged) {
  base::Result<Lockfile> relative = NewLockfile("a/lock.lk");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Message(), "lockfile path must be absolute");

  base::Result<Lockfile> missing_dir = NewLockfile(dir_ + "/no-such-dir/lock.lk");
  // Making the handle checks only for the leading slash; the missing directory comes to light in
  // Lock.
  ASSERT_TRUE(missing_dir.has_value());
  base::Result<bool> got = missing_dir->Lock();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), toolshed::fs::util::ErrNotExist));
  EXPECT_EQ(got.error().Message(), "open " + dir_ + "/no-such-dir/lock.lk: no such file or directory");
}

}  // namespace
}  // namespace backup::utils::lockfile
