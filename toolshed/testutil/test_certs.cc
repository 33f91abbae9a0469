/*
 * Finds the certificate script by walking up from the working directory, then runs it with a fresh
 * temporary directory as its argument; its exit status decides ok().
 */
#include "toolshed/testutil/test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace toolshed::testutil {

std::string FindInTree(std::string_view relative) {
  std::error_code ec;
  for (std::filesystem::path dir = std::filesystem::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    const std::filesystem::path candidate = dir / relative;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
    // The root is its own parent, so without this the walk would never end.
    if (dir == dir.root_path()) break;
  }
  return std::string(relative);
}

TestCerts::TestCerts(std::string_view prefix) : dir_(prefix) {
  if (!dir_.ok()) return;
  const std::string script = FindInTree("toolshed/http/tls/testdata/make_certs.sh");
  ok_ = std::system(("bash '" + script + "' '" + dir_.path() + "' >/dev/null").c_str()) == 0;
}

}  // namespace toolshed::testutil
