// Resources: the named JSON files that each level of a backup archive holds (".backup" in the
// archive, "backup-meta.json" in a repository, ".version" in a backup, ...), and how they are read
// and written.
//
// Reading decodes the file's first JSON value (Go's decoding rules); a missing file is
// ErrResourceNotFound, any other failure ErrResourceReadFailure around the cause. Writing replaces
// the file atomically (a synced temporary sibling renamed over it), so readers never see a partial
// file; a value that is absent, an empty list or an empty map writes nothing. A resource may have
// a metadata sidecar ({dir}/{base name without extension}.metadata.json) and may be passed through
// an encryptor or decryptor; the system passes neither, so every resource is plain JSON.
//
// Stateless; any thread may read or write any resource. Two writers of one resource each replace
// it whole, the last rename winning.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "toolshed/fs/util/util.h"

namespace backup::archive {

struct Resource {
  std::string_view name;      // in messages
  std::string_view filename;  // inside the directory it belongs to

  std::string_view String() const { return name; }
  std::string Path(std::string_view base) const;
};

inline constexpr Resource resourceArchiveVersion{"archive version", ".backup"};
inline constexpr Resource resourceBackupConfig{"backup config", "backup-meta.json"};
inline constexpr Resource resourceBackupInfo{"backup info", ".info"};
inline constexpr Resource resourceBackupPlan{"backup plan", "plan.json"};
inline constexpr Resource resourceBackupVersion{"backup version file", ".version"};
inline constexpr Resource resourceClusterConfig{"cluster config", "cluster-config.json"};
inline constexpr Resource resourceCompressedFailoverLogs{"compressed failover logs", "failoverlogs.zip"};
inline constexpr Resource resourceCompressedRangeFiles{"compressed range files", "ranges.zip"};
inline constexpr Resource resourceCompressedSnapshotFiles{"compressed snapshot files", "snapshots.zip"};
inline constexpr Resource resourceCompressedStatsFiles{"compressed stats files", "stats.zip"};
inline constexpr Resource resourceDataRange{"data range", "range.json"};
inline constexpr Resource resourceMergeStatus{"merge status", ".merge_status"};
inline constexpr Resource resourceRepoInfo{"repository info", ".info"};
inline constexpr Resource resourceRetentionInfo{"retention info", ".retention_info.json"};

// A resource file (or, with metadata, its sidecar) that is not there.
struct ErrResourceNotFound {
  std::string path;  // the directory looked in
  bool metadata = false;
  Resource resource;
  std::string Error() const;
};

// Reading the resource failed for another reason; inner is reachable through the chain.
struct ErrResourceReadFailure {
  std::string path;
  bool metadata = false;
  Resource resource;
  base::Error inner;
  std::string Error() const;
};

struct ErrResourceWriteFailure {
  std::string path;
  bool metadata = false;
  Resource resource;
  base::Error inner;
  std::string Error() const;
};

// Bytes in, bytes out. Nothing in this system supplies one.
using Decryptor = std::function<base::Result<std::string>(std::string_view)>;
using Encryptor = std::function<base::Result<std::string>(std::string_view)>;

// Whether err is, or wraps, an ErrResourceNotFound.
bool IsResourceNotFound(const base::Error& err);

// The metadata sidecar of a file: {dir}/{base name of the path without extension}.metadata.json;
// "x/plan.json" gives "x/plan.metadata.json", a dot file "x/.merge_status" gives "x/x.metadata.json".
std::string MdPath(std::string_view path);

namespace detail {
template <class T> struct IsPointerLike : std::false_type {};
template <class T> struct IsPointerLike<std::optional<T>> : std::true_type {};
template <class T> struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsPointerLike<std::unique_ptr<T>> : std::true_type {};
template <class T> struct IsPointerLike<T*> : std::true_type {};
}  // namespace detail

// No value, a null reference, an empty list or an empty map; zero numbers and empty texts are not
// empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (detail::IsPointerLike<T>::value) {
    return !v || IsEmpty(*v);
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { typename T::value_type; v.empty(); } && !std::is_convertible_v<T, std::string_view>) {
    return v.empty();
  } else {
    return false;
  }
}

namespace detail {
// The text of the resource's JSON value (decrypted first when a decryptor is given), with the
// errors ReadResource documents.
base::Result<std::string> ReadResourceText(const std::string& dir, const Resource& r, const Decryptor* decryptor);
// Decoding the text failed.
base::Error DecodeFailure(const std::string& dir, const Resource& r, const Decryptor* decryptor, base::Error err);
base::Error WriteResourceText(const std::string& dir, const Resource& r, const std::string& text,
                              const Encryptor* encryptor);
base::Error WriteMetadataText(const std::string& dir, const Resource& r, const std::string& text);
}  // namespace detail

// Decodes the resource file of dir into target. Errors: ErrResourceNotFound, ErrResourceReadFailure;
// with a decryptor also "could not decrypt %s: %w" and "could not unmarshal decrypted data: %w".
template <class T>
base::Error ReadResource(const std::string& dir, const Resource& r, T& target, const Decryptor* decryptor = nullptr) {
  base::Result<std::string> text = detail::ReadResourceText(dir, r, decryptor);
  if (!text) return text.error();
  if (base::Result<void> ok = base::Unmarshal(*text, target); !ok)
    return detail::DecodeFailure(dir, r, decryptor, ok.error());
  return {};
}

// Writes data as the resource of dir, and metadata (when given and not empty) as its sidecar.
// Nothing is written, and nothing fails, when IsEmpty(data). Errors: ErrResourceWriteFailure
// (metadata set for the sidecar); with an encryptor also "invalid data for encryption: %w" and
// "could not encrypt %s: %w".
template <class T, class M = std::nullptr_t>
base::Error WriteResource(const std::string& dir, const Resource& r, const T& data, const M& metadata = nullptr,
                          const Encryptor* encryptor = nullptr) {
  if (IsEmpty(data)) return {};
  base::Result<std::string> text = base::Marshal(data);
  if (!text) {
    if (encryptor) return base::Errorf("invalid data for encryption: {}", text.error());
    return base::Error::From(ErrResourceWriteFailure{dir, false, r, text.error()}, text.error());
  }
  if (base::Error err = detail::WriteResourceText(dir, r, *text, encryptor)) return err;
  if constexpr (!std::is_same_v<M, std::nullptr_t>) {
    if (!IsEmpty(metadata)) {
      base::Result<std::string> md = base::Marshal(metadata);
      if (!md) return base::Error::From(ErrResourceWriteFailure{dir, true, r, md.error()}, md.error());
      return detail::WriteMetadataText(dir, r, *md);
    }
  }
  return {};
}

}  // namespace backup::archive
