/*
 * Builds each generation in a temporary directory below the work directory and renames it into the
 * staging tree. StageGeneration reads the table states from the cached writers, then gives
 * StageRaw a callback that writes the metadata and the table copies; StageRaw owns the temporary
 * directory, the levels inside it and the move. Appends go through the same cached writers, so a
 * generation lists what the last successful append left. The moves rely on Open having found both
 * directories on one file system.
 */
#include "standin/vorrik/writer/stager.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/strconv.h"
#include "toolshed/fs/util/dirs.h"
#include "toolshed/fs/util/util.h"

namespace standin::vorrik::writer {

namespace fsu = toolshed::fs::util;

namespace {

// Keeps at least one character, so "///" becomes "/" and not an empty path.
std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directory names from the staging path down to the generation.
std::array<std::string, 4> Levels(const VBucketUUID& at, uint64_t generation) {
  // StageRaw and GenerationPath both take their names from here, so the path returned after
  // staging and the computed one agree.
  return {at.bucket.String(), std::to_string(at.vbid), std::to_string(at.uuid), std::to_string(generation)};
}

base::Result<dev_t> Device(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fsu::NewPathError("stat", path, errno));
  return st.st_dev;
}

// Moves src to dst unless dst exists: false (and no error) when it does.
base::Result<bool> RenameNoReplace(const std::string& src, const std::string& dst) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  // An existing target is an answer, not a failure: StageRaw then tries one level deeper.
  if (errno == EEXIST) return false;
  if (errno != EINVAL) return std::unexpected(fsu::NewLinkError("rename", src, dst, errno));
  // A file system without RENAME_NOREPLACE: check first. rename(2) would replace an empty
  // directory silently.
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link at dst also counts as existing.
  if (::lstat(dst.c_str(), &st) == 0) return false;
  if (::rename(src.c_str(), dst.c_str()) != 0) return std::unexpected(fsu::NewLinkError("rename", src, dst, errno));
  return true;
}

}  // namespace

base::Result<Stager> Stager::Open(std::string staging, std::string work) {
  staging = TrimSlashes(std::move(staging));
  work = TrimSlashes(std::move(work));
  // Both must exist before their device numbers can be read and their paths resolved.
  for (const std::string& dir : {staging, work})
    if (base::Error err = fsu::Mkdir(dir, 0, true, true)) return std::unexpected(err);
  base::Result<dev_t> staging_dev = Device(staging), work_dev = Device(work);
  if (!staging_dev) return std::unexpected(staging_dev.error());
  if (!work_dev) return std::unexpected(work_dev.error());
  // rename(2) cannot cross file systems, so a mismatch is refused here and not at the first
  // staging.
  if (*staging_dev != *work_dev)
    return std::unexpected(base::Error::New(
        fmt::format("work directory {} is not on the file system of the staging path {}", work, staging)));
  std::error_code staging_ec, work_ec;
  // Resolving symbolic links and dots first catches a work path that reaches the staging tree
  // through a link.
  const auto s = std::filesystem::canonical(staging, staging_ec), w = std::filesystem::canonical(work, work_ec);
  if (staging_ec || work_ec)
    return std::unexpected(base::Error::New(
        fmt::format("could not resolve {}: {}", staging_ec ? staging : work, (staging_ec ? staging_ec : work_ec).message())));
  // Climbs from the work directory towards the root. With staging /a/s and work /a/s/x/w it
  // compares /a/s/x/w, /a/s/x and then /a/s, which matches. Equal paths match at the first step.
  for (auto p = w; !p.empty() && p != p.root_path(); p = p.parent_path())
    if (p == s)
      return std::unexpected(
          base::Error::New(fmt::format("work directory {} lies inside the staging tree {}", work, staging)));
  return Stager(std::move(staging), std::move(work));
}

std::string Stager::GenerationPath(const VBucketUUID& at, uint64_t generation) const {
  const auto l = Levels(at, generation);
  return fmt::format("{}/{}/{}/{}/{}", staging_, l[0], l[1], l[2], l[3]);
}

std::string Stager::TablePath(const VBucketUUID& at, uint64_t table_id) const {
  return fmt::format("{}/tables/{}/{}/{}/sstable.{}.data", work_, at.bucket.String(), at.vbid, at.uuid, table_id);
}

// Returns the cached writer for the table, or opens one, which creates the file when missing. Map
// nodes do not move, so the pointer stays valid while other tables are added. A failed open is not
// cached, so the next call tries again.
base::Result<TableWriter*> Stager::Writer(const VBucketUUID& at, uint64_t table_id) {
  std::string path = TablePath(at, table_id);
  if (auto it = tables_.find(path); it != tables_.end()) return &it->second;
  if (base::Error err = fsu::Mkdir(std::filesystem::path(path).parent_path(), 0, true, true))
    return std::unexpected(err);
  base::Result<TableWriter> w = TableWriter::Open(path);
  if (!w) return std::unexpected(w.error());
  return &tables_.emplace(std::move(path), std::move(*w)).first->second;
}

base::Error Stager::Append(const VBucketUUID& at, uint64_t table_id, std::span<const Record> records) {
  base::Result<TableWriter*> w = Writer(at, table_id);
  if (!w) return w.error();
  return (*w)->Append(records);
}

// Encodes the whole batch first, so that it reaches the table as one append and is accepted or
// refused together.
base::Error Stager::AppendDocuments(const VBucketUUID& at, uint64_t table_id, std::span<const Document> docs) {
  std::vector<Record> records;
  records.reserve(docs.size());
  for (const Document& d : docs) records.push_back(EncodeDocument(d));
  return Append(at, table_id, records);
}

base::Result<TableState> Stager::Table(const VBucketUUID& at, uint64_t table_id) {
  base::Result<TableWriter*> w = Writer(at, table_id);
  if (!w) return std::unexpected(w.error());
  return (*w)->State();
}

base::Result<std::vector<uint64_t>> Stager::TableIDs(const VBucketUUID& at) const {
  // The id 0 is only a filler; the parent directory is the same for every table of the vBucket
  // UUID.
  const std::string dir = std::filesystem::path(TablePath(at, 0)).parent_path();
  base::Result<std::vector<fsu::DirEntry>> entries = fsu::ReadDir(dir);
  // The directory is made with the first table, so its absence means no tables yet.
  if (!entries && base::Is(entries.error(), fsu::ErrNotExist)) return std::vector<uint64_t>{};
  if (!entries) return std::unexpected(base::Errorf("could not list tables in {}: {}", dir, entries.error()));
  std::vector<uint64_t> ids;
  for (const fsu::DirEntry& entry : *entries) {
    const std::string_view name = entry.name;
    constexpr std::string_view prefix = "sstable.", suffix = ".data";
    // The length test keeps the subtraction below from wrapping: "sstable.data" has both the
    // prefix and the suffix, but they share a dot, 12 characters against 13.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (base::Result<uint64_t> id = base::ParseUint(digits, 10, 64)) ids.push_back(*id);
  }
  // Numeric order, so 10 comes after 2.
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<std::string> Stager::StageGeneration(const VBucketUUID& at, uint64_t generation, GenerationMetadata meta,
                                                  std::span<const uint64_t> table_ids) {
  // Entries of the caller's would break the pairing by index between meta.tables and copies.
  meta.tables.clear();
  std::vector<std::pair<std::string, uint64_t>> copies;  // live path, bytes
  uint64_t max_cas = 0;
  for (uint64_t id : table_ids) {
    base::Result<TableWriter*> w = Writer(at, id);
    if (!w) return std::unexpected(w.error());
    const TableState& s = (*w)->State();
    // Without records the sequence-number range means nothing. Writer has already run, so the
    // empty table now exists in the work directory even though staging fails.
    if (s.records == 0)
      return std::unexpected(
          base::Error::New(fmt::format("table {} of vBucket {}/{} has no records", id, at.vbid, at.uuid)));
    meta.tables.push_back(TableEntry{id, s.size, s.low_seqno, s.high_seqno});
    copies.emplace_back((*w)->Path(), s.size);
    max_cas = std::max(max_cas, s.max_cas);
  }
  // A non-zero value from the caller is kept, even when the tables hold a higher CAS.
  if (meta.max_cas == 0) meta.max_cas = max_cas;
  return StageRaw(at, generation, [&](const std::string& dir) -> base::Error {
    if (base::Error err = fsu::WriteFile(dir + "/metadata", EncodeMetadata(meta), 0)) return err;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      base::Result<fsu::File> out =
          fsu::CreateFile(fmt::format("{}/sstable.{}.data", dir, meta.tables[i].table_id), O_WRONLY, 0);
      if (!out) return out.error();
      const auto& [live, size] = copies[i];
      // Copies just the bytes counted when the state was read, so the copy's length matches the
      // size in the metadata.
      if (base::Error err = fsu::CopyFileRangeTo(live, 0, static_cast<int64_t>(size), *out)) return err;
      if (base::Error err = out->Close()) return err;
    }
    return {};
  });
}

base::Result<std::string> Stager::StageRaw(const VBucketUUID& at, uint64_t generation,
                                           const std::function<base::Error(const std::string& dir)>& fill) {
  std::string temp = work_ + "/staging-XXXXXX";
  // mkdtemp writes the chosen name into temp itself.
  if (!::mkdtemp(temp.data())) return std::unexpected(fsu::NewPathError("mkdtemp", temp, errno));
  // Runs on every return below. After a successful move it removes what stayed behind, such as the
  // temporary bucket directory when only the generation moved.
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_temp{temp};

  const auto levels = Levels(at, generation);
  std::string src = temp, dst = staging_;
  // For generation 7 of travel-5f3c/5/42 the pairs end in travel-5f3c, travel-5f3c/5,
  // travel-5f3c/5/42 and travel-5f3c/5/42/7.
  std::vector<std::pair<std::string, std::string>> moves;  // from the bucket level down
  for (const std::string& name : levels) {
    src += "/" + name;
    dst += "/" + name;
    moves.emplace_back(src, dst);
  }
  if (base::Error err = fsu::Mkdir(src, 0, true, false)) return std::unexpected(err);
  // Must finish before the first rename, since the content becomes visible with it.
  if (base::Error err = fill(src)) return std::unexpected(err);
  // The topmost directory that is missing moves in with everything below it.
  for (const auto& [from, to] : moves) {
    base::Result<bool> moved = RenameNoReplace(from, to);
    if (!moved) return std::unexpected(moved.error());
    // dst already names the generation directory, whichever level was moved.
    if (*moved) return dst;
  }
  // Reached only when all four levels exist, the generation included.
  return std::unexpected(base::Errorf("{}: {}", ErrGenerationExists, dst));
}

base::Result<ScratchStager> ScratchStager::New() {
  std::string root = (std::filesystem::temp_directory_path() / "vorrik-stage-XXXXXX").string();
  if (!::mkdtemp(root.data())) return std::unexpected(fsu::NewPathError("mkdtemp", root, errno));
  base::Result<Stager> stager = Stager::Open(root + "/staging", root + "/work");
  // No ScratchStager exists yet to clean up, so the root is removed here.
  if (!stager) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return std::unexpected(stager.error());
  }
  return ScratchStager(std::move(root), std::move(*stager));
}

// Leaves the source's root empty, which its destructor reads as nothing to remove. A plain string
// move would not promise that.
ScratchStager::ScratchStager(ScratchStager&& other) noexcept
    : root_(std::exchange(other.root_, {})), stager_(std::move(other.stager_)) {}

ScratchStager::~ScratchStager() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace standin::vorrik::writer
