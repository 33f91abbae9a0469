// A damaged traditional archive mounted as the restore mounts it (repository "repo", read-only,
// no lock), then read as the restore reads it: the repository's configuration, its backups, and
// of the last one the buckets, each bucket's manifest and high sequence numbers; every other
// backup's cluster configuration, buckets and manifests too. The archive is laid out from the
// input (tree.h).
//
// Whatever the files hold, each step gives a value or an error with a text; a mounted repository
// lists the backups its queries then find.
#include <cstdint>
#include <string>

#include "backup/internal/archive/archive.h"
#include "backup/internal/archive/traditional_backup.h"
#include "backup/internal/utils/messages.h"
#include "fuzz/fuzz.h"
#include "fuzz/tree.h"
#include "plumelog/plumelog.h"

namespace {

template <class T>
bool Ok(const base::Result<T>& r) {
  if (!r) TW_FUZZ_CHECK(!r.error().Message().empty());
  return r.has_value();
}

void ReadBackup(const backup::archive::Archive& a, const std::string& repo, const std::string& name, bool base) {
  (void)Ok(a.IsPartialBackup(repo, name));
  (void)Ok(a.GetClusterConfigFromBackup(repo, name));
  (void)Ok(a.GetBucketsFromBackup(repo, name));
  (void)Ok(a.GetBucketManifestsFromBackup(repo, name));
  if (!base) return;
  auto view = a.GetTraditionalBackup(repo, name, {});
  TW_FUZZ_CHECK(Ok(view));  // the backup was listed
  auto buckets = (*view)->ListBuckets();
  if (!Ok(buckets)) return;
  for (const auto& [bucket, uuid] : *buckets) {
    (void)Ok((*view)->GetCollectionManifest(bucket, uuid));
    auto highs = (*view)->GetHighSeqnos(bucket, uuid);
    if (Ok(highs)) TW_FUZZ_CHECK(highs->size() <= 1024);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    backup::utils::SetMessagesOutput([](std::string_view) {});
    plumelog::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::filesystem::path root = tw_fuzz::ScratchDir("archive_mount") / "arch";
  tw_fuzz::LayOutTree(root, data, size);

  const std::string repo = "repo";
  auto mounted = backup::archive::MountArchive(root.string(), nullptr, {.repo = repo, .read_only = true});
  if (!Ok(mounted)) return 0;
  const backup::archive::Archive& a = **mounted;
  (void)Ok(a.RepoInfo(repo));
  auto backups = a.ListBackups(repo);
  if (Ok(backups)) {
    (void)Ok(a.ListBackupRange(repo, "start", "end", true, true, false));
    for (std::size_t i = 0; i < backups->size(); ++i) ReadBackup(a, repo, (*backups)[i], i + 1 == backups->size());
  }
  TW_FUZZ_CHECK(!(*mounted)->Close());
  return 0;
}
