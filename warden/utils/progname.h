// The program's name as the cluster manager sees it in user agents: the base name of the
// executable path the process was started with (its first command-line argument).
//
// Read once, at first use, from the C library's record of argv[0]; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace warden::utils {

const std::string& Progname();

// The last element of a path, as Go's filepath.Base: trailing slashes are dropped, "" gives ".",
// a path of slashes only gives "/".
std::string BaseName(std::string_view path);

}  // namespace warden::utils
