// Where the report of an unrecoverable failure goes. It is always written to standard error
// (descriptor 2); SetCrashOutput adds a second destination, the command's log file, so that the
// report of a crashed restore or collect-logs is kept with the rest of its log.
//
// Once a crash output is set, this process reports:
// - a failed internal assertion or any other fatal text handed to WriteCrashReport;
// - std::terminate (an exception that nothing caught): the exception's type and what() text, as
//   the C++ runtime prints them;
// - the fatal signals SIGABRT, SIGSEGV, SIGBUS, SIGFPE and SIGILL: the signal's name and a
//   backtrace of the failing thread. Handlers are installed only for signals that still have
//   their default action, so a sanitizer's or debugger's own handler is left alone. Each handler
//   fires once and then lets the signal take its default action (the process ends as it would
//   have, core dump included). A stack overflow may leave no report: the handler has no stack of
//   its own to run on.
// Descriptor 2 is never redirected.
//
// Thread safety: all functions may be called from any thread; WriteCrashReport is
// async-signal-safe.
#pragma once

#include <string_view>

namespace backup::utils::crash {

// Takes ownership of fd (a descriptor of its own, such as LogFile::Dup gives) as the second
// destination of crash reports, closing the previous one; -1 removes it. The first call with a
// descriptor installs the handlers described above.
void SetCrashOutput(int fd);

// Writes text to standard error and to the crash output, each in full.
void WriteCrashReport(std::string_view text);

}  // namespace backup::utils::crash
