#include "toolshed/testutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

extern char** environ;

namespace toolshed::testutil {

pid_t SpawnChild(const std::vector<std::string>& argv, const ChildStreams& streams,
                 const std::vector<std::string>* env) {
  if (argv.empty()) return -1;
  // Everything the child uses is made before the fork: after it only async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs = env != nullptr ? *env : std::vector<std::string>{};
  std::vector<char*> cenv;
  for (std::string& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char** const child_env = env != nullptr ? cenv.data() : environ;
  // The child writes its exec's errno here; end of file without a byte means the exec happened.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    int err = 0;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the prctl took hold, and then nothing would kill us.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    const int want[3] = {streams.in, streams.out, streams.err};
    int moved[3];
    for (int i = 0; i < 3; ++i) {
      // Moved above the standard slots first, so that one stream's dup2 cannot overwrite the
      // source of another.
      const int src = want[i] >= 0 ? want[i] : open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      moved[i] = src < 0 ? -1 : fcntl(src, F_DUPFD, 3);
      if (moved[i] < 0) err = errno;
    }
    for (int i = 0; i < 3 && err == 0; ++i) {
      if (dup2(moved[i], i) < 0) err = errno;
    }
    if (err == 0) {
      // Nothing else of ours crosses the exec: above all not the test's own output pipe under
      // another number. Marked rather than closed, so the report can still be written.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(cargv[0], cargv.data(), child_env);
      err = errno;
    }
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int child_err = 0;
  ssize_t n = 0;
  if (pid > 0) {
    // From this side too, so that the group exists before StopChild can signal it.
    setpgid(pid, pid);
    do {
      n = read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
  }
  close(report[0]);
  if (pid < 0) return -1;
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void StopChild(pid_t pid) {
  if (pid <= 0) return;
  // The group takes whatever the child started too; the child itself, should it have left it.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int out[2];
  // Close-on-exec, so that no other child keeps the write end open (dup2 clears it on stdout).
  if (pipe2(out, O_CLOEXEC) != 0) return;
  const char* tmp = getenv("TMPDIR");
  std::string err_path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tw-child-stderr-XXXXXX";
  err_ = mkostemp(err_path.data(), O_CLOEXEC);
  if (err_ >= 0) unlink(err_path.c_str());
  pid_ = SpawnChild(argv, {.in = -1, .out = out[1], .err = err_});
  close(out[1]);
  out_ = out[0];
  if (pid_ > 0) first_line_ = ReadLine().value_or("");
}

std::optional<std::string> ChildProcess::ReadLine(base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of stdout: a last line without a line feed still counts.
      close(out_);
      out_ = -1;
      if (pending_.empty()) return std::nullopt;
      pending_.push_back('\n');
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

ChildProcess::~ChildProcess() {
  StopChild(pid_);
  if (out_ >= 0) close(out_);
  if (err_ < 0) return;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(err_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(STDERR_FILENO, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
  }
  close(err_);
}

}  // namespace toolshed::testutil
