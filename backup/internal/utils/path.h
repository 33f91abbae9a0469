// Absolute paths for the files the program names on the command line (the archive, its lock
// file). Reads the working directory; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace backup::utils {

// A path beginning with "/" comes back unchanged; any other (the empty path too) is joined to the
// working directory and cleaned lexically ("." and ".." resolved, repeated "/" folded, no symbolic
// link followed). Failure: "failed to convert '<path>' to an absolute path: <cause>".
base::Result<std::string> ConvertToAbsolutePath(std::string_view path);

}  // namespace backup::utils
