#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
  // The child's stdout is "1 2\nkv 3\r\nlast": the constructor takes the first line, and ReadLine
  // drops the carriage return from the second.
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
  // The sleeping child keeps its stdout open, so this nullopt comes from the deadline and not from
  // end of file.
  EXPECT_EQ(child.ReadLine(50 * base::kMillisecond), std::nullopt);
}

// What fd gives until end of file, waiting at most 60 s for each read; nullopt when the time ran
// out.
std::optional<std::string> ReadToEnd(int fd) {
  std::string got;
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A closed write end also wakes poll, so end of file is seen by the read below and not as a
    // timeout.
    if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Output that ends without a byte gives an empty string, distinct from nullopt.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A test that dies leaves no child behind to hold ctest's output pipe: the child is killed with
// the process and never had that pipe. What a child wrote on stderr still reaches the test's
// output once the object goes.
TEST(ChildProcessTest, AChildEndsWithATestThatAbortsAndKeepsNoOutputPipe) {
  int output[2], pid_pipe[2], go[2];  // ctest's pipe, the child's pid, the signal to abort
  ASSERT_EQ(::pipe(output), 0);
  ASSERT_EQ(::pipe(pid_pipe), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    // If this process kept go[1], its own copy would hold the pipe open and the read from go[0]
    // would never see end of file.
    for (int fd : {output[0], output[1], pid_pipe[0], go[1]}) ::close(fd);
    { ChildProcess done({"/bin/sh", "-c", "echo complaint >&2; echo ports"}); }
    // Unlike the child above, whose destructor has already copied its stderr to the output pipe,
    // this one is still alive at the abort.
    ChildProcess sim({"/bin/sh", "-c", "echo ports; echo lost >&2; exec sleep 600"});
    const pid_t pid = sim.pid();
    (void)!::write(pid_pipe[1], &pid, sizeof pid);
    // The read blocks until the outer test closes go[1], which it does only once it holds a pidfd
    // for the child.
    char c;
    (void)!::read(go[0], &c, 1);
    // An abort runs no destructors, so StopChild is never called and the child's end depends on
    // its parent-death signal.
    std::abort();
  }
  ::close(output[1]);
  ::close(pid_pipe[1]);
  ::close(go[0]);
  pid_t sim = -1;
  // Should the forked process die early, this reads 0 bytes instead of hanging, as the write end
  // here is already closed.
  ASSERT_EQ(::read(pid_pipe[0], &sim, sizeof sim), static_cast<ssize_t>(sizeof sim));
  ASSERT_GT(sim, 0);
  // Opened while the test process still holds the child, so the pid cannot be another's.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sim, 0));
  ASSERT_GE(pidfd, 0);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  // A pidfd becomes readable when its process ends, even though that process is not a child of
  // this one.
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 60'000), 1) << "the child outlived the test process";
  // End of file comes only when no process holds the write end any more.
  const std::optional<std::string> got = ReadToEnd(output[0]);
  EXPECT_TRUE(got.has_value()) << "something still holds the test's output pipe";
  EXPECT_NE(got.value_or("").find("complaint\n"), std::string::npos) << got.value_or("");
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // when it did outlive the test
  ::close(pidfd);
  ::close(output[0]);
  ::close(pid_pipe[0]);
}

TEST(TempDirTest, RemovedWithItsContents) {
  std::string path;
  {
    TempDir dir("testutil");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    // With position 0, rfind matches only at the start of the name.
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("testutil-", 0), 0u) << path;
    std::filesystem::create_directories(dir.Path("a/b"));
    std::ofstream(dir.Path("a/b/f")) << "x";
    // Without write permission on the directory its entries cannot be unlinked by an ordinary
    // user, so the destructor has to restore access first.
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
  // The count starts at 0 and only grows, so the condition never holds and the wait must run out.
  EXPECT_FALSE(Eventually([&] { return ++checks < 0; }, 20 * base::kMillisecond));
  EXPECT_GE(checks, 2) << "checked again at the deadline";
}

// A logging hook of the shape the recording logger serves.
enum class hookLevel : int { quiet, loud };
class hookLogger {
 public:
  virtual ~hookLogger() = default;
  // The recorder deduces its Level from this exact signature, here hookLevel.
  virtual base::Error Log(hookLevel level, int offset, fmt::string_view format, fmt::format_args args) = 0;
};
std::shared_ptr<hookLogger> installedHook;

TEST(RecordingLoggerTest, RecordsWhileInstalledAndAwaitsLines) {
  {
    // Called twice: with the recorder's sink on construction and with nullptr on destruction.
    RecordingLogger<hookLogger> log([](std::shared_ptr<hookLogger> l) { installedHook = std::move(l); });
    ASSERT_NE(installedHook, nullptr);
    std::thread writer([] {
      for (int i = 0; i < 3; ++i) (void)installedHook->Log(hookLevel::loud, 1, "line {}", fmt::make_format_args(i));
    });
    // Awaited before the join, so lines may still be arriving; the third one satisfies it.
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
    // Taken lines no longer count, so this times out.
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
    // Only the final line feed is removed; the one inside the message stays, and the write remains
    // one entry.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"WARN: a 1", "two\nlines"}));
    EXPECT_EQ(log.Matching("a 1"), (std::vector<std::string>{"WARN: a 1"}));
    EXPECT_EQ(log.Take(), "WARN: a 1\ntwo\nlines\n");
    EXPECT_EQ(log.Text(), "");
  }
  // The first capture is gone by now; its destructor would otherwise reset the logger under this
  // one.
  ConsoleLogCapture debug({.debug = true});
  plumelog::Debugf("shown");
  EXPECT_EQ(debug.Text(), "DEBU: shown\n");
}

}  // namespace
}  // namespace toolshed::testutil
