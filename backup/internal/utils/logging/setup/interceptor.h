// The writer through which the console logger (plumelog) reaches a command's log file: every
// write is prefixed with the local time, "2025-03-07T14:05:09.042+01:00 " (UTC reads +00:00), and
// sent as one write, so each console line in the file starts with its own time.
//
// NewInterceptor also routes the rest of the program's own error output into the file:
// - plumelog: colours and its own time stamps off, output through the interceptor;
// - crash reports (backup/internal/utils/crash): a duplicate of the file's descriptor becomes
//   their second destination, besides standard error;
// - the program's standard-error writer (stderr.h) writes straight into the file, without time;
//   once the file is closed it writes to descriptor 2 again, so that what the program reports
//   after its command ended (the command's own error) is not lost.
// Descriptor 2 is not touched. An interceptor without a file changes neither of the last two.
//
// Ownership: the creator owns the interceptor and closes its file with Close; plumelog keeps a
// reference, and its writes after Close fail silently.
//
// Thread safety: Write may be called from any thread; it has no lock of its own (plumelog
// serialises its lines). NewInterceptor changes process-wide settings: call it at start-up,
// before other threads log.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "backup/internal/utils/logging/setup/log_file.h"
#include "base/error.h"
#include "base/time.h"

namespace backup::utils::logging::setup {

class Interceptor {
 public:
  // The time a write is stamped with; base::Time::Now (local time) by default.
  using Clock = std::function<base::Time()>;

  // Writes to the file, or with tee_stdout to standard output first and then to the file (stopping
  // at the first failure). A null file makes every write and Close fail with ErrInvalid.
  Interceptor(std::shared_ptr<LogFile> file, bool tee_stdout, Clock clock = {});

  // Writes the time, a blank and data as one write; the count includes the time prefix.
  base::Result<size_t> Write(std::string_view data);
  // Closes the file: its close error, or ErrInvalid without a file.
  base::Error Close();

  const std::shared_ptr<LogFile>& file() const { return file_; }

 private:
  std::shared_ptr<LogFile> file_;
  std::function<base::Error(std::string_view)> writer_;
  Clock clock_;
};

// Builds the interceptor and installs it as described above. A crash output that cannot be set
// is logged at WARN as `Failed to set crash output to "<file>", <error>` and set-up goes on.
std::shared_ptr<Interceptor> NewInterceptor(std::shared_ptr<LogFile> file, bool tee_stdout);

}  // namespace backup::utils::logging::setup
