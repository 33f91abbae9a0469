#include "backup/internal/archive/staging.h"

#include <filesystem>

#include "backup/internal/archive/dirs.h"
#include "toolshed/cloud/objstore/objutil/prefix.h"

namespace backup::archive {

namespace {

// path relative to the staging directory, compared as written (no links are followed). A path
// that is not strictly below it has no key: removing it on an empty listing could delete a local
// archive that merely lies elsewhere.
base::Result<std::string> RemoteKey(const std::string& path, const std::string& staging) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path base = std::filesystem::path(staging).lexically_normal();
  const std::filesystem::path rel = p.lexically_relative(base);
  if (staging.empty() || p.is_absolute() != base.is_absolute() || rel.empty() || rel == "." ||
      *rel.begin() == "..")
    return std::unexpected(
        base::Errorf("directory '{}' is not inside the staging directory '{}'", path, staging));
  return rel.generic_string();
}

}  // namespace

base::Result<bool> HandleStaleDirectory(const std::string& path, ObjectStoreClient* client) {
  if (!client) return false;
  base::Result<std::string> key = RemoteKey(path, client->StagingDirectory());
  if (!key) return std::unexpected(key.error());
  base::Result<bool> exists = toolshed::cloud::objstore::objutil::PrefixExists(
      {.client = &client->CloudClient(), .bucket = client->Bucket(), .prefix = *key});
  if (!exists)
    return std::unexpected(base::Errorf("failed to check if remote directory '{}' exists: {}", *key, exists.error()));
  if (*exists) return false;
  if (base::Error err = detail::RemoveAll(path))
    return std::unexpected(base::Errorf("failed to remove stale directory '{}': {}", path, err));
  return true;
}

}  // namespace backup::archive
