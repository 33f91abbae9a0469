#include "backup/internal/utils/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace backup::utils {
namespace {

// The shortest lexically equal form of an absolute path.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

base::Result<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(base::Error::New(fmt::format("getwd: {}", std::strerror(errno))));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

base::Result<std::string> ConvertToAbsolutePath(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  base::Result<std::string> cwd = WorkingDirectory();
  if (!cwd) return std::unexpected(base::Errorf("failed to convert '{}' to an absolute path: {}", path, cwd.error()));
  return CleanAbsolute(*cwd + "/" + std::string(path));
}

}  // namespace backup::utils
