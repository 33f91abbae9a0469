// Log set-up of the commands that keep a log file (restore, collect-logs): both of the program's
// log paths go into <tmp_dir>/logs/<filename>. Structured records are written there by a text
// handler, the process's default structured logger from then on; plumelog lines, crash reports
// and the program's standard-error output go through the returned interceptor
// (backup/internal/utils/logging/setup/interceptor.h). The command's start lines are logged last.
//
// Ownership: the command owns the interceptor and closes it when it returns.
// Thread safety: changes process-wide settings; call once, before the command starts other
// threads.
#pragma once

#include <memory>
#include <string>

#include "backup/internal/utils/logging/setup/interceptor.h"
#include "base/error.h"

namespace backup::cmd::tidewatch::cmd {

// Creates <tmp_dir>/logs (missing parents too; a new "logs" gets mode 0755) and opens the file in
// it for appending (created with mode 0644). Fails with "could not create log directory: %w" or
// "could not open log file: %w"; nothing is redirected then.
base::Result<std::shared_ptr<utils::logging::setup::Interceptor>> SetupLogging(const std::string& tmp_dir,
                                                                               const std::string& filename);

// Closes the log file of SetupLogging. The file was written to: a failing close may have lost its
// last lines, and the log can no longer say so itself, so the failure is printed on the messages
// output ("could not close log file: <error>"). The command's own result stands.
void CloseLogging(utils::logging::setup::Interceptor& interceptor);

}  // namespace backup::cmd::tidewatch::cmd
