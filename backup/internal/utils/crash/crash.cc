/*
 * Sends crash text to standard error and to one optional second descriptor, which is kept in an
 * atomic. The first descriptor handed over installs a terminate handler and the signal handlers,
 * and both kinds report through the same two-destination writer. An uncaught exception is reported
 * first and then aborts, so where the SIGABRT handler is installed a signal report with a
 * backtrace follows the exception's text.
 */
#include "backup/internal/utils/crash/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

namespace backup::utils::crash {
namespace {

std::atomic<int> crashFd{-1};

// write(2) until done; nothing else, so it may run in a signal handler.
void WriteAll(int fd, std::string_view text) {
  // A negative fd writes nothing, which is how an unset crash output is skipped. A short write
  // goes round again with the remainder; an error other than EINTR gives up on the rest.
  while (fd >= 0 && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr struct {
  int number;
  std::string_view name;
} kFatalSignals[] = {
    {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
};

void OnFatalSignal(int sig) {
  const int saved_errno = errno;
  std::string_view name = "unknown signal";
  for (const auto& s : kFatalSignals) {
    if (s.number == sig) name = s.name;
  }
  WriteCrashReport("fatal signal ");
  WriteCrashReport(name);
  WriteCrashReport("\nbacktrace:\n");
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  if (const int fd = crashFd.load(); fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  errno = saved_errno;
  // The handler was reset on entry: the signal now takes its default action.
  ::raise(sig);
}

std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
  // When demangling fails the raw name is used. Either way the text is copied into the returned
  // string before demangled frees its buffer.
  return status == 0 && demangled ? demangled.get() : type->name();
}

// The C++ runtime's own report, sent to both destinations.
[[noreturn]] void OnTerminate() {
  std::string report;
  if (std::exception_ptr current = std::current_exception()) {
    report = "terminate called after throwing an instance of '" + CurrentExceptionType() + "'\n";
    try {
      // Rethrowing gives access to what(). An exception not derived from std::exception adds
      // nothing to the type line.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      report += std::string("  what():  ") + e.what() + "\n";
    } catch (...) {
    }
  } else {
    report = "terminate called without an active exception\n";
  }
  WriteCrashReport(report);
  std::abort();
}

void InstallHandlers() {
  // backtrace loads its unwinder on first use; do that now, outside any signal handler.
  void* frame[1];
  ::backtrace(frame, 1);
  for (const auto& s : kFatalSignals) {
    struct sigaction old {};
    if (::sigaction(s.number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_NODEFER keeps the signal unblocked while its handler runs, so the raise at the end of
    // OnFatalSignal is delivered at once, with the default action that SA_RESETHAND restored.
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    ::sigaction(s.number, &sa, nullptr);
  }
  std::set_terminate(OnTerminate);
}

}  // namespace

void SetCrashOutput(int fd) {
  // Removing the output with -1 leaves installed handlers in place; they then report to standard
  // error alone.
  if (fd >= 0) {
    static std::once_flag once;
    std::call_once(once, InstallHandlers);
  }
  const int old = crashFd.exchange(fd);
  if (old >= 0) ::close(old);
}

void WriteCrashReport(std::string_view text) {
  WriteAll(STDERR_FILENO, text);
  WriteAll(crashFd.load(), text);
}

}  // namespace backup::utils::crash
