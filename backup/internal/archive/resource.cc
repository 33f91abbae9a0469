/*
 * Builds the paths, error texts and file access behind the ReadResource and WriteResource
 * templates, which do the JSON decoding and encoding and exchange plain text with the functions
 * here. Reads tell a missing file from other causes by error type; writes share one helper that
 * replaces the file whole. A resource and its sidecar are two separate writes, resource first, so
 * a failing sidecar leaves the new resource in place.
 */
#include "backup/internal/archive/resource.h"

#include <fmt/format.h>

namespace backup::archive {

namespace fsutil = toolshed::fs::util;

namespace {

// "x/a" gives "x", "/a" gives "/" and "a" gives "."; without the case for slash 0, a file in the
// root would get an empty directory.
std::string_view DirOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Go's filepath.Base: the last element after trailing slashes are dropped.
std::string_view BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  // The loop above keeps a lone slash; without this return it would come out as an empty name.
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Error ReplaceFile(const std::string& path, const std::string& bytes) {
  return fsutil::Atomic(path, [&bytes](const std::string& temp) { return fsutil::WriteFile(temp, bytes, 0); });
}

}  // namespace

std::string Resource::Path(std::string_view base) const { return fmt::format("{}/{}", base, filename); }

std::string ErrResourceNotFound::Error() const {
  if (metadata) return fmt::format("metadata at '{}' not found", MdPath(resource.Path(path)));
  return fmt::format("{} at '{}' not found", resource.String(), resource.Path(path));
}

std::string ErrResourceReadFailure::Error() const {
  if (metadata) return fmt::format("failed to read metadata at '{}' due to {}", MdPath(resource.Path(path)), inner);
  return fmt::format("failed to read {} at '{}' due to {}", resource.String(), resource.Path(path), inner);
}

std::string ErrResourceWriteFailure::Error() const {
  if (metadata) return fmt::format("failed to write metadata at '{}' due to {}", MdPath(resource.Path(path)), inner);
  return fmt::format("failed to write {} at '{}' due to {}", resource.String(), resource.Path(path), inner);
}

bool IsResourceNotFound(const base::Error& err) { return base::As<ErrResourceNotFound>(err) != nullptr; }

std::string MdPath(std::string_view path) {
  // The extension is the text from the last "." of the last element, so a dot file is all
  // extension and its shortened path names the directory.
  std::string_view trimmed = path;
  // Scans backwards and stops at a slash, so a dot in a directory name is not taken for an
  // extension: "a.b/plan" stays whole, while "x/a.tar.gz" is cut to "x/a.tar".
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') {
      trimmed = path.substr(0, i - 1);
      break;
    }
  }
  return fmt::format("{}/{}.metadata.json", DirOf(path), BaseOf(trimmed));
}

namespace detail {

base::Result<std::string> ReadResourceText(const std::string& dir, const Resource& r, const Decryptor* decryptor) {
  const std::string path = r.Path(dir);
  base::Result<std::string> text = decryptor ? fsutil::ReadIfProvided(path) : fsutil::ReadFirstJSONValue(path);
  if (!text) {
    if (base::Is(text.error(), fsutil::ErrNotExist))
      return std::unexpected(base::Error::From(ErrResourceNotFound{dir, false, r}, text.error()));
    // The cause is passed twice: as inner for the message text, and as the wrapped error for the
    // chain.
    return std::unexpected(base::Error::From(ErrResourceReadFailure{dir, false, r, text.error()}, text.error()));
  }
  if (!decryptor) return text;
  base::Result<std::string> plain = (*decryptor)(*text);
  if (!plain) return std::unexpected(base::Errorf("could not decrypt {}: {}", r.String(), plain.error()));
  return plain;
}

base::Error DecodeFailure(const std::string& dir, const Resource& r, const Decryptor* decryptor, base::Error err) {
  if (decryptor) return base::Errorf("could not unmarshal decrypted data: {}", err);
  return base::Error::From(ErrResourceReadFailure{dir, false, r, err}, err);
}

base::Error WriteResourceText(const std::string& dir, const Resource& r, const std::string& text,
                              const Encryptor* encryptor) {
  std::string bytes;
  if (encryptor) {
    // Encryption comes before the file is touched, so its failure leaves the old contents. The
    // sealed bytes are written as they are, while plain JSON gets a closing newline.
    base::Result<std::string> sealed = (*encryptor)(text);
    if (!sealed) return base::Errorf("could not encrypt {}: {}", r.String(), sealed.error());
    bytes = std::move(*sealed);
  } else {
    bytes = text + "\n";
  }
  if (base::Error err = ReplaceFile(r.Path(dir), bytes))
    return base::Error::From(ErrResourceWriteFailure{dir, false, r, err}, err);
  return {};
}

// Takes no encryptor, so the sidecar is written as plain JSON even when the resource itself is
// encrypted.
base::Error WriteMetadataText(const std::string& dir, const Resource& r, const std::string& text) {
  if (base::Error err = ReplaceFile(MdPath(r.Path(dir)), text + "\n"))
    return base::Error::From(ErrResourceWriteFailure{dir, true, r, err}, err);
  return {};
}

}  // namespace detail

}  // namespace backup::archive
