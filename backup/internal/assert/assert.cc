#include "backup/internal/assert/assert.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "plumelog/caller.h"
#include "plumelog/line_writer.h"
#include "backup/internal/utils/crash/crash.h"

namespace backup::assert::detail {

void Fail(const Here& loc, std::string_view check, const std::string* message) {
  std::string text(check);
  if (message) text.append("\nMessage: ").append(*message);

  // The log line names the failed check's caller, not this function.
  plumelog::FormatString<const std::string&> line("{}");
  line.loc = loc;
  plumelog::Errorf(line, std::as_const(text));

  // The crash report: the text, the call site and the call stack.
  // To standard error and, once logging is set up, to the command's log file.
  utils::crash::WriteCrashReport(
      fmt::format("{}\n\nassertion failed in {}\n\ncall stack:\n", text, plumelog::NewCallInfo(loc).String()));
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::abort();
}

}  // namespace backup::assert::detail
