// The work of one continuous-restore run: the restore command's settings turned into a source
// (the last backup of a repository of a traditional archive, continued by the continuous-backup
// location up to a target time), the cluster sink, and a new plan that reconciles the buckets,
// manifests, user remappings and conflicts with the target cluster.
//
// NewContinuousRestoreTransferables makes the run's working directory "restore-<Unix ns>" under
// the temporary directory, once the repository has proved to hold backups, and never removes
// it; a saved "plan.json" is never read back. The answer is one transfer named "Continuous", or
// none when the plan is already complete.
//
// Nothing of the set-up depends on the order in which buckets, mappings or remappings are visited:
// maps are walked in key order and every decision is made per entry.
//
// Thread safety: the set-up runs on the caller's task. A Transferable is executed by one task;
// Stats may be read from another (the statistics have their own lock).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/internal/archive/archive.h"
#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/plan/progress_reporter.h"
#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/collections/mappings.h"
#include "backup/internal/value/stats.h"
#include "backup/internal/value/vbucket.h"
#include "base/error.h"
#include "base/time.h"
#include "toolshed/cloud/objstore/client.h"
#include "toolshed/http/tls/tls.h"

namespace backup::transferable {

namespace data = plan::services::data;

inline const base::Error ErrUnsupportedBucketToCollectionRemap = base::Error::New(
    "remapping a bucket into a collection is only supported if the source bucket is from a collection unaware backup");
inline const base::Error ErrRestoreFilterResultedInAnEmptySet =
    base::Error::New("vBucket filter resulted in an empty list of vBuckets to be transferred");

// One transfer of a run.
class Transferable {
 public:
  virtual ~Transferable() = default;
  // Runs the plan over the source and the sink; reporter may be null.
  virtual base::Error Execute(plan::ProgressReporter* reporter) = 0;
  virtual std::string Name() const = 0;
  // Shared with the source.
  virtual std::shared_ptr<value::ClusterStats> Stats() = 0;
};

// The restore settings the transfer reads.
struct RestoreTransferableConfig {
  std::string cluster_address;  // the sink's host
  std::shared_ptr<orvelle::auth::BaseProvider> base_provider;
  std::string repo;
  std::string start;  // the range whose last backup is examined
  std::string end;
  // Mounted by the caller, who keeps it until the run ends.
  const archive::Archive* archive = nullptr;
  std::shared_ptr<const toolshed::http::tls::Config> tls_config;  // none: plain connections
  int num_threads = 0;  // the source's tasks and the sink's threads
  std::shared_ptr<toolshed::cloud::objstore::Client> obs_client;  // only its presence is read
  bool disable_conf_res_restriction = false;
  bool force_updates = false;  // the sink writes without conflict resolution
  value::collections::CollectionMappings cs_mappings;  // the user's remappings
  // The repository's configuration (include and exclude lists, switches, vBucket filter).
  std::shared_ptr<value::BackupConfig> backup_config;
  std::optional<value::VBucketFilter> vbucket_filter;  // intersected with the configuration's
  std::shared_ptr<data::RegexFilter> regex_filter;
  std::shared_ptr<data::TTLFilter> ttl_filter;
  bool restore_partial_backups = false;  // a range may end with an incomplete backup
  bool restore_transaction_data = false;
  bool disable_hlv = false;
  std::shared_ptr<data::TombstoneFilter> tombstone_filter;
  std::shared_ptr<data::ExpiredFilter> expired_filter;
};

struct ContinuousRestoreTransferableConfig : RestoreTransferableConfig {
  base::Time target;    // the point in time to restore to
  std::string tmp_dir;  // the temporary directory
  std::shared_ptr<const continuous::destinations::DestLister> lister;  // the continuous-backup location
};

// Errors: "could not list backups: %w", the archive's EmptyRangeError for a repository without
// backups, "could not get traditional backup: %w", "could not create temporary directory: %w",
// "failed to perform common restore setup: %w", "could not get data ranges: %w", "could not get
// collection manifest: %w" and "failed to create new restore plan: %w"; the chain keeps the
// archive's ErrRestoringBackupRangeWithPartialBackup, the collections' ErrRemapRequired, the data
// step's MissingSystemCollectionError and the two errors above testable.
base::Result<std::vector<std::unique_ptr<Transferable>>> NewContinuousRestoreTransferables(
    std::shared_ptr<orvelle::rest::Client> client, const ContinuousRestoreTransferableConfig& config);

}  // namespace backup::transferable
