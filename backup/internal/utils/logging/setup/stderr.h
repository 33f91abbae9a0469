// The program's standard-error writer: what the program itself prints on standard error for
// the user (command errors, usage) goes through WriteStderr, never straight to descriptor 2.
// The log set-up of a command may point it at the command's log file; descriptor 2 itself is
// never changed, so the crash report and whatever libraries write there still reach the
// terminal.
//
// Thread safety: WriteStderr may be called from any thread, also while SetStderr replaces the
// writer (a write in progress finishes on the writer it started with).
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace backup::utils::logging::setup {

using StderrWriter = std::function<base::Error(std::string_view)>;

// Writes text, as given, to the current standard-error writer (descriptor 2 at start).
base::Error WriteStderr(std::string_view text);

// Later WriteStderr calls go to w; an empty w restores descriptor 2.
void SetStderr(StderrWriter w);

}  // namespace backup::utils::logging::setup
