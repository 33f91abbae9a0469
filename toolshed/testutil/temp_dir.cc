#include "toolshed/testutil/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "toolshed/fs/util/paths.h"

namespace toolshed::testutil {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).string();
  if (!ec && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave directories they made unreadable; give the owner back access before removing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return fs::util::Join(path_, name); }

}  // namespace toolshed::testutil
