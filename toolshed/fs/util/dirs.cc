/*
 * Lists and creates directories through system calls and turns failed opens, reads and mkdirs into
 * path errors. ListSubdirs filters what ReadDir collected, so it inherits its order and its
 * refusal to follow links. MkdirAll climbs from the requested path until it meets something that
 * exists, then creates the missing directories on the way back down.
 */
#include "toolshed/fs/util/dirs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "toolshed/fs/util/paths.h"
#include "toolshed/fs/util/util.h"

namespace toolshed::fs::util {

namespace {

bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::unexpected(NewPathError("open", path, errno));
  std::vector<DirEntry> entries;
  int errnum = 0;
  for (;;) {
    // A null from readdir means either the end or a failure; only errno tells them apart, and
    // IsDir below may have left it set.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      errnum = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems do not fill in the type.
    const bool is_dir = e->d_type == DT_UNKNOWN ? IsDir(Join(path, name), /*follow=*/false) : e->d_type == DT_DIR;
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  if (errnum != 0) return std::unexpected(NewPathError("readdirent", path, errnum));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

base::Result<std::vector<std::string>> ListSubdirs(const std::string& path) {
  base::Result<std::vector<DirEntry>> entries = ReadDir(path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (DirEntry& e : *entries)
    if (e.is_dir) out.push_back(std::move(e.name));
  return out;
}

base::Error MkdirAll(const std::string& path, mode_t mode, bool sync) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? base::Error() : NewPathError("mkdir", path, ENOTDIR);

  // The parent: everything before the last element, trailing "/" skipped.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "x/b//c/" i is 6 and j becomes 5, so the parent is "x/b/", whose own slash the recursive
  // call skips.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  std::string parent = j == 0 ? "." : j == 1 ? "/" : path.substr(0, j - 1);
  if (j > 1)
    if (base::Error err = MkdirAll(parent, mode, sync)) return err;

  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the lstat in IsDir can overwrite errno.
    const int errnum = errno;
    // Someone else may have made it meanwhile.
    if (IsDir(path, /*follow=*/false)) return {};
    return NewPathError("mkdir", path, errnum);
  }
  // The new entry lives in the parent, so that is what gets flushed.
  return sync ? Sync(parent) : base::Error();
}

}  // namespace toolshed::fs::util
