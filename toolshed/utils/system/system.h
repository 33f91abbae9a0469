// Facts about the host (processors, memory, kernel, name) and running system commands.
//
// This build runs on Linux: the operating system reads "linux", total memory comes from the
// kernel through sysinfo(2), the kernel release from uname(2) (the text "uname -r" prints), the
// usable processors from the process's CPU affinity mask. The functions and their caching are
// the same on every platform.
//
// NumCPU, TotalMemory and Version are computed once per process, by their first caller, under a
// run-once guard: concurrent first calls wait for that one computation. Only the first caller of
// TotalMemory or Version sees its failure; later callers get the cached value (0 or "") and no
// error. Everything here may be called from any thread.
//
// Execute hands its text to "sh -c", so the shell interprets it in full. Callers pass only fixed
// command texts written into the program; nothing read from outside (flags, files, the cluster)
// may be put into one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/slog.h"

namespace toolshed::utils::system {

// The one-line host summary the program logs when a command starts.
struct Information {
  std::string hostname;  // "unavailable" when unknown
  std::string os;        // the platform built for: "linux"
  std::string version;   // the kernel release, or "unavailable"
  std::string arch;      // the processor architecture built for, in Go's names ("amd64")
  int vcpu = 0;          // NumCPU()
  uint64_t memory = 0;   // total physical memory in bytes, 0 when unknown

  // "Hostname: %s OS: %s Version: %s Arch: %s vCPU: %d Memory: %d (%s)", the last with Bytes.
  std::string String() const;
};

// Runs "sh -c <command>" with standard input from /dev/null, and returns its standard output and
// standard error together, trimmed of surrounding white space. A failure to start or a non-zero
// exit reads "failed to run '<command>': <detail>", the detail being the trimmed output, or the
// exit status ("exit status 1") when the command printed nothing. Blocks until the command ends.
base::Result<std::string> Execute(std::string_view command);

// Three quarters of the logical processors this process may run on, at least 1.
int NumCPU();

// Total physical memory in bytes.
base::Result<uint64_t> TotalMemory();

// The kernel release, such as "6.1.0-18-amd64".
base::Result<std::string> Version();

// Fills every field; never fails. A failure is logged at error level with attribute "error" on
// `logger` (nullptr: base::slog::Default()) and the field keeps its fallback.
Information GetInformation(const base::slog::Logger* logger = nullptr);

namespace detail {

// A value computed by the first Get; that caller alone sees the computation's error, later ones
// get the value (default-constructed after a failure) with no error.
template <class T>
class Cached {
 public:
  explicit Cached(std::function<base::Result<T>()> compute) : compute_(std::move(compute)) {}

  base::Result<T> Get() {
    base::Error first_error;
    std::call_once(once_, [&] {
      base::Result<T> r = compute_();
      if (r) {
        value_ = std::move(*r);
      } else {
        first_error = r.error();
      }
    });
    if (first_error) return std::unexpected(first_error);
    return value_;
  }

 private:
  std::function<base::Result<T>()> compute_;
  std::once_flag once_;
  T value_{};  // written once inside call_once, read-only afterwards
};

// Where GetInformation takes its facts from; the process-wide sources by default.
struct Sources {
  std::function<base::Result<std::string>()> hostname;
  std::function<base::Result<std::string>()> version;
  std::function<base::Result<uint64_t>()> total_memory;
  std::function<int()> num_cpu;
};
Sources HostSources();
Information GetInformation(const base::slog::Logger* logger, const Sources& sources);

// n * 0.75, truncated, at least 1.
int ThreeQuarters(int n);

}  // namespace detail

}  // namespace toolshed::utils::system
