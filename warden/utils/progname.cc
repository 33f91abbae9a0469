/*
 * Reduces a path to its last component, ignoring trailing slashes: "a/b//" gives "b", and an empty
 * path ".". Progname does this once for the running program and keeps the result.
 */
#include "warden/utils/progname.h"

#include <errno.h>

namespace warden::utils {

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

const std::string& Progname() {
  // glibc keeps argv[0] here from before main.
  static const std::string name = BaseName(program_invocation_name ? program_invocation_name : "");
  return name;
}

}  // namespace warden::utils
