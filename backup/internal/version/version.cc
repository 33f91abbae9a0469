#include "backup/internal/version/version.h"

namespace backup::version {

#ifndef TW_VERSION_ID
#error "TW_VERSION_ID must be defined by the build"
#endif
#ifndef TW_VERSION_HASH
#error "TW_VERSION_HASH must be defined by the build"
#endif

const std::string_view ID = TW_VERSION_ID;
const std::string_view Hash = TW_VERSION_HASH;

namespace {

// Set once, by CaptureArgs, before any dynamic initialiser could read it; a plain pointer so
// that no constructor of a global can run after it and wipe it.
const std::vector<std::string>* startArgs = nullptr;

// glibc calls the functions of .init_array with the program's argc, argv and envp. The argv
// strings are copied at once: entry points (test runners among them) may reorder the array.
void CaptureArgs(int argc, char** argv, char**) {
  auto* args = new std::vector<std::string>();
  for (int i = 0; i < argc && argv && argv[i]; ++i) args->emplace_back(argv[i]);
  startArgs = args;
}

// Not const: the section is writable, as the compiler makes it for the dynamic initialisers of
// whatever headers this file includes; a read-only entry would conflict with theirs.
[[gnu::section(".init_array"), gnu::used]] void (*captureArgs)(int, char**, char**) = CaptureArgs;

}  // namespace

const std::vector<std::string>& Args() {
  static const std::vector<std::string> empty;
  return startArgs ? *startArgs : empty;
}

const std::string& Cmd() {
  static const std::string cmd = CmdFromPath(Args().empty() ? std::string_view() : Args().front());
  return cmd;
}

std::string CmdFromPath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace backup::version
