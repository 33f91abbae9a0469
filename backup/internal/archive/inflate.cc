// Inflation of the zipped per-vBucket metadata of a bucket backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>

#include "backup/internal/archive/dirs.h"
#include "base/gofmt.h"
#include "toolshed/fs/util/util.h"

namespace backup::archive {

namespace fsutil = toolshed::fs::util;
namespace stdfs = std::filesystem;

namespace {

base::Error ZipError(zip_error_t* err) { return base::Error::New(zip_error_strerror(err)); }

base::Error ZipErrorCode(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  base::Error out = ZipError(&err);
  zip_error_fini(&err);
  return out;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The target of an entry, or why it may not be written: a name that is absolute or climbs out of
// the destination lexically, or whose directory resolves (through symbolic links) outside it.
base::Result<std::string> EntryTarget(const std::string& destination, std::string_view name) {
  const stdfs::path entry(name);
  const stdfs::path normal = entry.lexically_normal();
  if (name.empty() || entry.is_absolute() || normal.empty() || *normal.begin() == ".." || normal == ".")
    return std::unexpected(base::Errorf("refusing to write outside of the destination directory '{}'", destination));
  // The metadata zips hold files only.
  if (normal.filename().empty()) return std::unexpected(base::Error::New("entry is not a file"));

  std::error_code ec;
  const stdfs::path root = stdfs::canonical(destination, ec);
  if (ec) return std::unexpected(fsutil::NewPathError("realpath", destination, ec.value()));
  const stdfs::path target = root / normal;
  const stdfs::path parent = stdfs::weakly_canonical(target.parent_path(), ec);
  if (ec) return std::unexpected(fsutil::NewPathError("realpath", target.parent_path().string(), ec.value()));
  const stdfs::path rel = parent.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return std::unexpected(base::Errorf("refusing to write outside of the destination directory '{}'", destination));
  return (parent / normal.filename()).string();
}

// Copies the open entry into path through a temporary file that is synced and renamed into place,
// so a crash leaves the old file or the whole new one, never a short one that a later run would
// take for inflated.
base::Error WriteEntry(const std::string& path, zip_file_t* entry) {
  return fsutil::Atomic(path, [entry](const std::string& temp) -> base::Error {
    base::Result<fsutil::File> out = fsutil::CreateFile(temp, O_WRONLY, 0);
    if (!out) return out.error();
    char buf[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(entry, buf, sizeof buf);
      if (n < 0) return ZipError(zip_file_get_error(entry));
      if (n == 0) break;
      if (base::Error err = out->Write(std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
    return out->Close();
  });
}

base::Error InflateEntry(zip_t* zip, zip_uint64_t index, const zip_stat_t& st, const std::string& destination) {
  base::Result<std::string> target = EntryTarget(destination, st.name);
  if (!target) return target.error();

  base::Result<int64_t> size = fsutil::FileSize(*target);
  if (!size && !base::Is(size.error(), fsutil::ErrNotExist))
    return base::Errorf("failed to get file size on file {}: {}", base::Quote(*target), size.error());
  if (size && (st.valid & ZIP_STAT_SIZE) && static_cast<zip_uint64_t>(*size) == st.size) return {};

  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip, index, 0));
  if (!entry) return base::Errorf("failed to open file write in zip archive: {}", ZipError(zip_get_error(zip)));
  if (base::Error err = WriteEntry(*target, entry.get()))
    return base::Errorf("failed to copy file to destination: {}", err);
  return {};
}

}  // namespace

bool IsMissingZip(const base::Error& err, const std::string& zip_path) {
  // Only the zip's own absence: a missing directory while writing an entry is a real failure.
  const fsutil::PathError* pe = base::As<fsutil::PathError>(err);
  return pe && pe->op == "open" && pe->path == zip_path && pe->errnum == ENOENT;
}

base::Error InflateArchive(const std::string& zip_path, const std::string& destination) {
  base::Result<fsutil::File> file = fsutil::OpenSeqAccess(zip_path, 0, 0);
  if (!file) return base::Errorf("failed to open archive at '{}': {}", zip_path, file.error());
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0)
    return base::Errorf("failed to get stats for archive at '{}': {}", zip_path,
                        fsutil::NewPathError("stat", zip_path, errno));

  // The reader takes a descriptor of its own and closes it with the archive.
  const int fd = ::dup(file->Fd());
  if (fd < 0) return base::Errorf("failed to open zip reader: {}", fsutil::NewPathError("dup", zip_path, errno));
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(fd, ZIP_RDONLY, &code));
  if (!zip) {
    ::close(fd);
    return base::Errorf("failed to open zip reader: {}", ZipErrorCode(code));
  }

  const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t entry;
    zip_stat_init(&entry);
    if (zip_stat_index(zip.get(), index, 0, &entry) != 0 || !(entry.valid & ZIP_STAT_NAME))
      return base::Errorf("failed to inflate file '{}': {}", i, ZipError(zip_get_error(zip.get())));
    if (base::Error err = InflateEntry(zip.get(), index, entry, destination))
      return base::Errorf("failed to inflate file '{}': {}", entry.name, err);
  }
  return {};
}

}  // namespace backup::archive
