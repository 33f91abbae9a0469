/*
 * Answers the view's queries from the backup record it shares: bucket names and manifests are
 * passed on from the record, while sequence numbers are worked out anew per call by finding the
 * bucket, reading its data ranges and reducing each range to one number.
 */
#include "backup/internal/archive/traditional_backup.h"

namespace backup::archive {

base::Result<value::Manifest> BackupView::GetCollectionManifest(const std::string& bucket, const std::string&) const {
  return backup_->GetBucketManifest(bucket);
}

base::Result<HighSeqnos> BackupView::GetHighSeqnos(const std::string& bucket, const std::string&) const {
  base::Result<const BucketDir*> dir = backup_->GetBucket(bucket);
  if (!dir) return std::unexpected(base::Errorf("could not get bucket: {}", dir.error()));
  base::Result<value::DataRanges> ranges = (*dir)->ReadDataRanges();
  if (!ranges) return std::unexpected(base::Errorf("could not read data ranges from backup: {}", ranges.error()));
  // Value-initialised, so entries start out absent: a vBucket without a range stays absent, which
  // callers can tell from 0.
  HighSeqnos out{};
  for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb) {
    const std::shared_ptr<value::DataRange>& range = ranges->Get(vb);
    if (!range) continue;
    // A range file without a sink state says nothing was taken yet: the history starts at 0.
    const bool has_current = range->sink && range->sink->current;
    out[vb] = has_current ? range->sink->current->snapshots.End() : 0;
  }
  return out;
}

base::Result<std::map<std::string, std::string>> BackupView::ListBuckets() const { return backup_->GetBuckets(); }

}  // namespace backup::archive
