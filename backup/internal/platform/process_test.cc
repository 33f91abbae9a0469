#include "backup/internal/platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace backup::platform {
namespace {

// The id of a child that has exited and been reaped: no process has it (until the id is reused).
pid_t ReapedChild() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(IsProcessRunning, Answers) {
  struct Case {
    std::string name;
    int64_t pid;
    bool running;
  };
  const Case cases[] = {
      {"this process", ::getpid(), true},
      // The first process of the namespace; for a user other than root signalling it is not
      // permitted, and it still counts as running.
      {"init", 1, true},
      {"reaped child", ReapedChild(), false},
      {"zero, a process group on Linux", 0, false},
      {"minus one, every process on Linux", -1, false},
      {"beyond pid_t", int64_t{1} << 40, false},
  };
  for (const Case& c : cases) {
    base::Result<bool> running = IsProcessRunning(c.pid);
    ASSERT_TRUE(running.has_value()) << c.name << ": " << running.error().Message();
    EXPECT_EQ(*running, c.running) << c.name;
  }
}

}  // namespace
}  // namespace backup::platform
