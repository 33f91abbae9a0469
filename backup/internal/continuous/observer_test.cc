#include "backup/internal/continuous/observer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "toolshed/fs/util/util.h"
#include "toolshed/testutil/temp_dir.h"

namespace backup::continuous {
namespace {

namespace fs = std::filesystem;

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "watched");
    auto o = NewFSNotifyObserver();
    ASSERT_TRUE(o) << o.error().Message();
    obs_ = std::move(*o);
  }
  void TearDown() override {
    obs_.reset();
  }

  std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

  // The next event, failing the test after a generous wait.
  FSEvent Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration(std::chrono::seconds(20)));
    auto ev = obs_->GetEvents().Receive(ctx);
    cancel();
    if (!ev || !*ev) {
      ADD_FAILURE() << "no event";
      return {};
    }
    return **ev;
  }

  // Creates a marker in the watched directory and expects it to be the very next event: nothing
  // was reported in between (events of one inotify instance arrive in order).
  void ExpectQuietUntilMarker() {
    static int n = 0;
    const std::string marker = Path(fmt::format("watched/marker{}", n++));
    fs::create_directory(marker);
    EXPECT_EQ(Next().name, marker);
  }

  toolshed::testutil::TempDir tmp_{"observer"};
  fs::path root_;
  std::unique_ptr<FSNotifyObserver> obs_;
};

TEST_F(ObserverTest, DirectoriesMadeInPlaceOrMovedInCountAsCreated) {
  ASSERT_FALSE(obs_->Add(Path("watched")));
  fs::create_directories(root_ / "aside" / "gen" / "deeper");

  struct Case {
    const char* what;
    std::function<void()> act;
    std::string want;
  } cases[] = {
      {"mkdir", [&] { fs::create_directory(Path("watched/made")); }, Path("watched/made")},
      {"rename", [&] { fs::rename(Path("aside/gen"), Path("watched/moved")); }, Path("watched/moved")},
      {"file", [&] { std::ofstream(Path("watched/.touch")).put('x'); }, Path("watched/.touch")},
  };
  for (const Case& c : cases) {
    c.act();
    const FSEvent ev = Next();
    EXPECT_EQ(ev.name, c.want) << c.what;
  }
  // Not recursive: the moved-in directory's content and new entries below it are not reported.
  fs::create_directory(Path("watched/made/child"));
  ExpectQuietUntilMarker();
}

TEST_F(ObserverTest, RemoveIsCountedAndNeverFailsForUnwatchedPaths) {
  const std::string dir = Path("watched");
  ASSERT_FALSE(obs_->Add(dir));
  ASSERT_FALSE(obs_->Add(dir + "/"));  // the same directory, named differently
  ASSERT_FALSE(obs_->Remove(dir));

  fs::create_directory(dir + "/a");  // one Add still stands
  EXPECT_EQ(Next().name, dir + "/a");

  ASSERT_FALSE(obs_->Remove(dir));
  EXPECT_FALSE(obs_->Remove(dir));
  EXPECT_FALSE(obs_->Remove(Path("never-watched")));

  // Nothing is reported for the directory any more; a second watched one shows the queue is quiet.
  fs::create_directory(dir + "/b");
  fs::create_directories(root_ / "other");
  ASSERT_FALSE(obs_->Add(Path("other")));
  fs::create_directory(Path("other/c"));
  EXPECT_EQ(Next().name, Path("other/c"));
}

TEST_F(ObserverTest, DeletedDirectoryDropsItsWatchAndCanBeWatchedAgain) {
  ASSERT_FALSE(obs_->Add(Path("watched")));
  const std::string sub = Path("watched/sub");
  fs::create_directory(sub);
  EXPECT_EQ(Next().name, sub);
  ASSERT_FALSE(obs_->Add(sub));

  fs::remove_all(sub);
  fs::create_directory(sub);  // a new directory under the old name
  EXPECT_EQ(Next().name, sub);
  ExpectQuietUntilMarker();  // by now the old watch's IN_IGNORED has been read too

  // The old watch is gone: removing it succeeds, and watching the new directory works.
  EXPECT_FALSE(obs_->Remove(sub));
  ASSERT_FALSE(obs_->Add(sub));
  fs::create_directory(sub + "/x");
  EXPECT_EQ(Next().name, sub + "/x");
  EXPECT_FALSE(obs_->Remove(sub));
  EXPECT_FALSE(obs_->Remove(sub));
}

TEST_F(ObserverTest, AddFailures) {
  base::Error missing = obs_->Add(Path("missing"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(base::Is(missing, toolshed::fs::util::ErrNotExist)) << missing.Message();
  EXPECT_NE(missing.Message().find(Path("missing")), std::string::npos) << missing.Message();

  std::ofstream(Path("file")).put('x');
  base::Error file = obs_->Add(Path("file"));
  EXPECT_TRUE(file);
  EXPECT_FALSE(base::Is(file, ErrWatchLimit)) << file.Message();
}

TEST(ObserverLimitTest, RunningOutOfWatchesNamesTheLimit) {
  const toolshed::testutil::TempDir tmp("observer-limits");
  ASSERT_TRUE(tmp.ok());
  const fs::path limits = tmp.path();
  std::ofstream(limits / "max_user_watches") << "8192\n";

  auto o = NewFSNotifyObserver({.add_watch = [](int, const char*, uint32_t) {
                                  errno = ENOSPC;
                                  return -1;
                                },
                                .limits_dir = limits.string()});
  ASSERT_TRUE(o) << o.error().Message();
  base::Error err = (*o)->Add("/some/dir");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrWatchLimit));
  EXPECT_EQ(err.Message(),
            "could not watch \"/some/dir\": inotify watch limit reached (fs.inotify.max_user_watches = 8192); raise it "
            "with sysctl");

  // Unreadable limit: still named.
  auto o2 = NewFSNotifyObserver({.add_watch = [](int, const char*, uint32_t) {
                                   errno = ENOSPC;
                                   return -1;
                                 },
                                 .limits_dir = (limits / "nowhere").string()});
  ASSERT_TRUE(o2);
  EXPECT_NE((*o2)->Add("/d").Message().find("(fs.inotify.max_user_watches)"), std::string::npos);
  fs::remove_all(limits);
}

TEST_F(ObserverTest, CloseEndsAPendingEventAndClosesTheChannels) {
  FSNotifyOptions opts;
  opts.events_capacity = 0;
  auto o = NewFSNotifyObserver(opts);
  ASSERT_TRUE(o);
  ASSERT_FALSE((*o)->Add(Path("watched")));
  fs::create_directory(Path("watched/unread"));  // the reader waits to hand this one over
  auto events = (*o)->GetEvents();
  (*o)->Close();
  (*o)->Close();
  auto got = events.Receive(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());  // closed
  EXPECT_TRUE((*o)->Add(Path("watched")));
  EXPECT_FALSE((*o)->Remove(Path("watched")));
}

}  // namespace
}  // namespace backup::continuous
