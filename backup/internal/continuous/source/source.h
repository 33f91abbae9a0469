// The continuous-restore source: the last traditional backup of a repository as the base, and the
// continuous-backup location for what happened afterwards, read up to a target time.
//
// GetDataRanges decides per vBucket which history leads to the target and which sequence numbers
// the restore needs past the base; DownloadAndScanSSTables then walks that history, reassembling
// one table at a time under the temporary directory (<tmp>/<vBucket>/<vBucket UUID>/), and hands
// each document to the caller until the first one newer than the target.
//
// Backup data is untrusted: a malformed record, metadata file or table is an error for the
// bucket, never a crash.
//
// Thread safety: one restore's task calls ListBuckets, GetDataRanges, Restrictions, Stats and
// TransferComplete one after another; the maps are not locked. Once a bucket's ranges are known,
// scans of different vBuckets may run at once (each writes only below its own vBucket directory);
// the same vBucket is never scanned by two tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/history.h"
#include "backup/internal/plan/cluster/bucket/source_sink.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "backup/internal/vorrik/reader.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace backup::continuous::source {

// One optional high sequence number per vBucket (1024 entries).
using HighSeqnos = std::vector<std::optional<uint64_t>>;

// The base backup.
class TraditionalBackup {
 public:
  virtual ~TraditionalBackup() = default;
  virtual base::Result<std::shared_ptr<value::Manifest>> GetCollectionManifest(std::string_view bucket,
                                                                               std::string_view uuid) = 0;
  virtual base::Result<HighSeqnos> GetHighSeqnos(std::string_view bucket, std::string_view uuid) = 0;
  // Bucket name to bucket UUID.
  virtual base::Result<std::map<std::string, std::string>> ListBuckets() = 0;
};

struct SourceConfig {
  std::shared_ptr<TraditionalBackup> traditional_backup;
  int threads = 0;  // tasks of the manifest scans and the document stream
  base::Time target;
  std::shared_ptr<const destinations::DestLister> lister;
  std::string tmp_dir;  // where tables are reassembled
};

// Location buckets that the base backup lacks under the same name and UUID (base::As).
struct ErrBucketsWithoutPrevious {
  std::map<std::string, std::string> missing;
  std::string Error() const;
};

// Ends a traversal at the target time; never leaves the scan.
inline const base::Error errStopScan = base::Error::New("stop vBucket scan");

using EstimatedManifests = std::vector<std::optional<destinations::EstimatedManifest>>;
using Histories = std::vector<std::vector<destinations::VBucketHistoryPoint>>;
using DocumentFn = std::function<base::Error(value::Document)>;

class Source : public plan::cluster::bucket::UnimplementedBucketSource {
 public:
  // Reads nothing; the maps start empty. lib is the table reader's library (tests inject faults).
  explicit Source(SourceConfig config, const backup::vorrik::Library& lib = backup::vorrik::DefaultLibrary());

  // The location's buckets (name to UUID), each of which the base backup must hold too.
  base::Result<std::map<std::string, std::string>> ListBuckets();
  // The vBuckets that take part and their ranges; also keeps the bucket's chosen histories and
  // estimated manifests. Recomputed on every call; a failed call keeps what was there.
  base::Result<value::SourceDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid) override;
  // "accept_all": the sink does not check its bucket's conflict resolution.
  base::Result<std::optional<value::Restrictions>> Restrictions(std::string_view bucket,
                                                                std::string_view uuid) override;
  std::shared_ptr<value::ClusterStats> Stats() override { return stats_; }
  // Streams the vBuckets of ranges into callbacks (stream.h); the collections that exist are those
  // of GetCollectionManifest, the two manifest arguments are not used.
  base::Error Data(std::string_view bucket, std::string_view uuid, const plan::services::data::ManifestPtr& source_manifest,
                   const plan::services::data::ManifestPtr& sink_manifest,
                   const value::collections::CollectionFilter* filter, const value::DataRanges& ranges,
                   plan::services::data::Callbacks& callbacks) override;
  base::Error TransferComplete() { return stats_->MarkComplete(); }

  // Gives fn the documents of the vBucket from start_seqno up to the target time; returns the last
  // sequence number delivered (start_seqno - 1 when none). Needs the bucket's GetDataRanges.
  base::Result<uint64_t> DownloadAndScanSSTables(const base::Context& ctx, std::string_view bucket,
                                                 std::string_view uuid, uint16_t vb, uint64_t start_seqno,
                                                 const DocumentFn& fn) const;

  // What GetDataRanges kept for a bucket; null before it.
  const Histories* ChosenHistories(const std::string& bucket) const;
  const EstimatedManifests* Estimates(const std::string& bucket) const;

  // The bucket's scopes and collections at the target time: the base backup's manifest with the
  // recorded generation state, replaying system events only where that state is not exact.
  // Computed once per bucket name; a failure caches nothing. Needs the bucket's GetDataRanges.
  base::Result<std::shared_ptr<value::Manifest>> GetCollectionManifest(std::string_view bucket,
                                                                       std::string_view uuid);

 private:
  base::Result<std::shared_ptr<value::Manifest>> ScanToBuildManifest(std::string_view bucket, std::string_view uuid,
                                                                     const value::Manifest& base_manifest);
  base::Result<value::Manifest> ScanVBForSystemEvents(const base::Context& ctx, std::string_view bucket,
                                                      std::string_view uuid, uint16_t vb, uint64_t start_seqno,
                                                      const value::Manifest& starting) const;
  base::Error RangeTask(const base::Context& ctx, const destinations::Dest& dest, uint16_t vb, uint64_t base_high,
                        value::SourceDataRanges& ranges, Histories& histories, EstimatedManifests& estimates,
                        std::atomic<bool>& any) const;

  std::shared_ptr<TraditionalBackup> traditional_backup_;
  std::shared_ptr<const destinations::DestLister> lister_;
  int threads_;
  base::Time restore_target_;
  std::string tmp_dir_;
  const backup::vorrik::Library* lib_;
  std::shared_ptr<value::ClusterStats> stats_;
  std::map<std::string, value::SourceDataRanges> ranges_;
  std::map<std::string, Histories> histories_;
  std::map<std::string, EstimatedManifests> estimated_manifests_;
  std::map<std::string, std::shared_ptr<value::Manifest>> manifests_;  // at the target time, filled on demand
};

inline std::unique_ptr<Source> NewSource(SourceConfig config) { return std::make_unique<Source>(std::move(config)); }

}  // namespace backup::continuous::source
