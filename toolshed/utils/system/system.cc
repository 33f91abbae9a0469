#include "toolshed/utils/system/system.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "toolshed/strings/format/format.h"

namespace toolshed::utils::system {

namespace {

constexpr std::string_view kOS = "linux";

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
#error "unknown processor architecture: add its Go name"
#endif

// A system description ("Segmentation fault", "No such file or directory") the way the rest of
// the system's messages read: first letter in lower case unless the word is an acronym.
std::string LowerFirst(const char* desc) {
  std::string text = desc;
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string ErrnoText(std::string_view op, int errnum) {
  const char* desc = strerrordesc_np(errnum);
  return desc ? fmt::format("{}: {}", op, LowerFirst(desc)) : fmt::format("{}: errno {}", op, errnum);
}

// A wait status in Go's words: "exit status 2", "signal: killed".
std::string StatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* desc = sigdescr_np(WTERMSIG(status));
    return desc ? "signal: " + LowerFirst(desc) : fmt::format("signal {}", WTERMSIG(status));
  }
  return fmt::format("wait status {}", status);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Starts "sh -c command" with stdin from /dev/null and stdout and stderr on one pipe, reads the
// pipe to its end and waits for the shell. Returns the raw output and the wait status, or the
// text of a failure to run at all.
struct Run {
  std::string output;
  int status = 0;
};
base::Result<Run> RunShell(const std::string& command) {
  int fds[2];
  // Close-on-exec, so that commands started at the same time by other threads do not inherit
  // the write end and keep this reader from seeing the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::Error::New(ErrnoText("pipe", errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::string sh = "sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = 0;
  const int spawn_err = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawn_err != 0) {
    ::close(fds[0]);
    return std::unexpected(base::Error::New(ErrnoText("exec sh", spawn_err)));
  }

  Run run;
  int read_err = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_err = errno;
      break;
    }
  }
  ::close(fds[0]);

  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &run.status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(base::Error::New(ErrnoText("wait", errno)));
  if (read_err != 0) return std::unexpected(base::Error::New(ErrnoText("read", read_err)));
  return run;
}

base::Result<std::string> Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::unexpected(base::Error::New(ErrnoText("gethostname", errno)));
  return std::string(name);
}

base::Result<uint64_t> ReadTotalMemory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::unexpected(base::Error::New(ErrnoText("sysinfo", errno)));
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

base::Result<std::string> ReadVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::unexpected(base::Error::New(ErrnoText("uname", errno)));
  return std::string(names.release);
}

int LogicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);  // more processors than a cpu_set_t holds
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

std::string Information::String() const {
  return fmt::format("Hostname: {} OS: {} Version: {} Arch: {} vCPU: {} Memory: {} ({})", hostname, os, version, arch,
                     vcpu, memory, strings::format::Bytes(memory));
}

base::Result<std::string> Execute(std::string_view command) {
  const std::string text(command);
  base::Result<Run> run = RunShell(text);
  if (!run) return std::unexpected(base::Error::New(fmt::format("failed to run '{}': {}", text, run.error())));
  const std::string_view output = TrimSpace(run->output);
  if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) return std::string(output);
  return std::unexpected(base::Error::New(
      fmt::format("failed to run '{}': {}", text, output.empty() ? StatusText(run->status) : std::string(output))));
}

int NumCPU() {
  static const int n = detail::ThreeQuarters(LogicalProcessors());
  return n;
}

base::Result<uint64_t> TotalMemory() {
  static detail::Cached<uint64_t> cached(ReadTotalMemory);
  return cached.Get();
}

base::Result<std::string> Version() {
  static detail::Cached<std::string> cached(ReadVersion);
  return cached.Get();
}

Information GetInformation(const base::slog::Logger* logger) {
  return detail::GetInformation(logger, detail::HostSources());
}

namespace detail {

int ThreeQuarters(int n) { return std::max(1, n * 3 / 4); }

Sources HostSources() { return Sources{Hostname, Version, TotalMemory, NumCPU}; }

Information GetInformation(const base::slog::Logger* logger, const Sources& sources) {
  const base::slog::Logger log = logger ? *logger : base::slog::Default();
  Information info;
  info.os = kOS;
  info.arch = kArch;
  constexpr std::string_view kUnavailable = "unavailable";

  if (base::Result<std::string> name = sources.hostname()) {
    info.hostname = std::move(*name);
  } else {
    log.Error("failed to system hostname", "error", name.error());
  }
  if (info.hostname.empty()) info.hostname = kUnavailable;

  if (base::Result<std::string> version = sources.version()) {
    info.version = std::move(*version);
  } else {
    log.Error("failed to get system version", "error", version.error());
  }
  if (info.version.empty()) info.version = kUnavailable;

  if (base::Result<uint64_t> memory = sources.total_memory()) {
    info.memory = *memory;
  } else {
    log.Error("failed to get system total memory", "error", memory.error());
  }

  info.vcpu = sources.num_cpu();
  return info;
}

}  // namespace detail

}  // namespace toolshed::utils::system
