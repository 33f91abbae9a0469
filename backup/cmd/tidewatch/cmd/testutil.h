// Test support for the commands: the tidewatch program run as a child process with its standard
// output and error captured in files, temporary directories, and what the simulated cluster
// manager (toolshed/testutil/cluster_sim.h) answers. Included by tests only; tests run in the package
// folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/internal/utils/crash/crash.h"
#include "backup/internal/utils/logging/setup/stderr.h"
#include "backup/internal/utils/messages.h"
#include "base/duration.h"
#include "base/slog.h"
#include "plumelog/plumelog.h"
#include "toolshed/testutil/eventually.h"
#include "toolshed/testutil/process.h"
#include "toolshed/testutil/temp_dir.h"

extern char** environ;

namespace backup::cmd::tidewatch::cmd::testutil {

using toolshed::testutil::Eventually;
using toolshed::testutil::TempDir;

// Undoes what a command run in-process set for the whole process (its log set-up, the messages
// output): the default structured logger back to saved, everything else to its start.
inline void ResetCommandSettings(const base::slog::Logger& saved) {
  utils::SetMessagesOutput(utils::WriteStdout);
  base::slog::SetDefault(saved);
  plumelog::ResetForTesting();
  utils::logging::setup::SetStderr({});
  utils::crash::SetCrashOutput(-1);
}

// How long a condition that the child program brings about is awaited by default.
inline constexpr base::Duration kProgramLimit = 30 * base::kSecond;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The UUID the simulated cluster manager gives the node listening on port
// (testing/cluster_sim/pools.py).
inline std::string SimNodeUUID(int port) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", port);
  return std::string("000000006e6f6465") + buf;
}

// The tidewatch program in a child process: standard input from /dev/null, standard output and
// error into files of dir. The destructor kills it if it still runs; it also ends with the thread
// that started it (toolshed/testutil/process.h).
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {})
      : out_(dir + "/stdout"), err_(dir + "/stderr") {
    std::vector<std::string> argv{TW_TIDEWATCH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0 && err >= 0) pid_ = toolshed::testutil::SpawnChild(argv, {.out = out, .err = err}, &envs);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
  ~Program() { toolshed::testutil::StopChild(pid_); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0 || status_; }
  pid_t pid() const { return pid_; }

  // Waits for the end; the exit status, or 128 + the signal that ended it. A program still
  // running after `limit` is killed, and -1 returned.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether it has ended, without waiting.
  bool Exited() { return status_ || (pid_ > 0 && Reap(WNOHANG)); }


  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;

  bool Reap(int options) {
    int st = 0;
    if (::waitpid(pid_, &st, options) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
};

inline int Program::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  if (Eventually([this] { return Exited(); }, limit)) return *status_;
  ::kill(pid_, SIGKILL);
  Reap(0);
  return -1;
}

}  // namespace backup::cmd::tidewatch::cmd::testutil
