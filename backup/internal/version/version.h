// The program's name and build values: Cmd, the name it was started by; ID, the version text
// (major.minor.patch-build); Hash, the short source revision. Together they form the user agent
// the program presents to the cluster ("%s-%s-%s"), and every command's first log line.
//
// ID and Hash are fixed when the program is built (the build passes them in; Hash is "unknown"
// outside a source checkout). Cmd and Args come from the command line the process was started
// with, captured before main runs (glibc hands argc and argv to the initialisers of the
// program), so they are right whatever the entry point does with its own arguments.
//
// Thread safety: everything here is read-only after start-up and may be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace backup::version {

extern const std::string_view ID;
extern const std::string_view Hash;

// The last element of the program path: CmdFromPath(Args()[0]).
const std::string& Cmd();

// The command line the process was started with, program path first (empty when the platform
// did not hand it over).
const std::vector<std::string>& Args();

// The last element of a path after trailing "/" are removed; "." for an empty path, "/" for a
// path of slashes only.
std::string CmdFromPath(std::string_view path);

}  // namespace backup::version
