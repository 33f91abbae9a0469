// The three lines every command logs through plumelog when it starts:
//   (Cmd) tidewatch version 0.1.0-1 (1a2b3c4d) Hostname: ... OS: linux ... Memory: ... (...)
//   (Cmd) restore -u <ud>admin</ud> -p *****
//   (Cmd) PID is 4242
// The arguments have secret values masked and user data tagged (toolshed/core/log's standard
// flag lists). Failures to read the host facts appear as plumelog error lines.
//
// Thread safety: may be called from any thread; each line is written whole.
#pragma once

#include <span>
#include <string>

namespace backup::utils::logging::setup {

// Logs the lines for the command line the process was started with.
void LogCommandStart();

// The same for a given command line, program path first.
void LogCommandStart(std::span<const std::string> args);

}  // namespace backup::utils::logging::setup
