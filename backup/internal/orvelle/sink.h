// The cluster sink of a restore: the plan's Sink that writes into a cluster through the backup
// module's REST client (rest/client.h) and the key-value writer pool (pool.h).
//
// - Buckets: existence, creation from the backed-up settings, and an edit of the settings that
//   keeps what the target bucket decides for itself (its memory quota and conflict-resolution
//   type, and its eviction policy when it is ephemeral). Collection manifests are read and
//   bulk-updated from cluster version 7.0.0 on; older clusters answer value::ErrUnsupported.
// - The version gates read the cluster's lowest node version, which the REST client learnt when it
//   connected; NewSink takes it once and contacts nothing itself.
// - Restrictions makes no request when nothing has to be checked: a source that accepts any
//   conflict resolution, or options that disable the check.
// - Working files, only with a restore directory: "<dir>/<backup name>/plan.json" after every plan
//   step and "<dir>/ranges/<bucket>-<uuid>/range_<vb>.json" per vBucket, each replaced atomically
//   (a synced temporary sibling renamed over it, the directory synced), so a crash or kill leaves
//   the previous whole file or the new one and a failed write leaves the previous file. Without a
//   restore directory nothing is written and the data ranges live in memory, one table per sink.
// - GetDataCallbacks starts a new writer pool per call, owned by the callbacks it returns.
//
// The service-metadata and statement operations are declared with their own file (they are the
// sink's too); the object-store operations keep the do-nothing answers of plan::UnimplementedSink.
//
// Log lines carry the prefix "(Orvelle) (Sink)".
//
// Thread safety: the plan calls the operations one after another from its task, except
// PersistVBDataRange, which the writers call concurrently for different vBuckets (each writes its
// own file; no lock is needed). The sink holds no lock. The REST client and the credentials are
// shared with the rest of the restore and must outlive the sink and its callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/pool.h"
#include "backup/internal/orvelle/rest/client.h"
#include "backup/internal/plan/source_sink.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/bucket_settings.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "toolshed/http/tls/tls.h"
#include "toolshed/orvelle/value/version.h"

namespace backup::orvelle {

// The with-metadata option bits of the key-value writes (see operation.h for their use).
inline constexpr int kMetaOptionUseLwwConflictResolution = 2;
inline constexpr int kMetaOptionRegenerateCas = 4;
inline constexpr int kMetaOptionSkipConflictResolution = 8;
// Plain set and delete instead of the with-metadata writes.
inline constexpr int kMetaOptionsSetDel = -1;

// The options word of a bucket's writers: -1 with use_set_del; otherwise 2 for an "lww" bucket
// and 0 for any other, with 4 and 8 added when conflict resolution is skipped.
int MetaOptionsFor(std::string_view conflict_res, bool skip_conflict_resolution, bool use_set_del);

// The file the plan is saved to, under the plan directory.
inline constexpr char kPlanFileName[] = "plan.json";
// The folder of the range files, under the restore directory.
inline constexpr char kRangesFolderName[] = "ranges";

struct SinkOptions {
  std::string Host;  // the address the restore was given; kept, not used by the operations
  int64_t NumThreads = 0;  // key-value writers; below 1 counts as 1
  bool DisableConfResRestriction = false;
  bool SkipConflictResolution = false;  // also disables the conflict-resolution check
  bool UseSetDel = false;               // likewise
  bool ForceTXN = false;
  bool DisableHLV = false;
  std::shared_ptr<rest::Client> Rest;
  std::shared_ptr<auth::BaseProvider> BaseProvider;
  std::shared_ptr<const toolshed::http::tls::Config> TLSConfig;  // none: plain connections
  std::string RestoreDirectory;  // empty: no files are written
  std::string BackupName;        // names the plan's folder
  WorkerAllocatorType WorkerAllocator;  // empty: "unused"
};

class Sink : public plan::UnimplementedSink {
 public:
  explicit Sink(SinkOptions options);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // ---- what the sink was built with ----
  int Threads() const { return threads_; }
  const WorkerAllocatorType& WorkerAllocatorName() const { return worker_allocator_; }
  const std::string& PlanDir() const { return plan_dir_; }      // empty without a restore directory
  const std::string& RangesDir() const { return ranges_dir_; }  // likewise
  // The ranges folder of one bucket: RangesDir()/"<bucket>-<uuid>".
  std::string BucketRangesDir(std::string_view bucket, std::string_view uuid) const;

  // ---- cluster and buckets ----
  base::Result<toolshed::orvelle::value::Version> GetVersion() override;
  base::Result<bool> BucketExists(std::string_view bucket) override;
  // Sends the settings only when the bucket is missing (ErrNotFound); any other failure to read it
  // is returned.
  base::Error CreateBucket(std::string_view bucket, const value::BucketSettings& settings) override;
  // Edits the bucket only when the settings, with the target's quota and conflict-resolution type
  // (and for an ephemeral target no eviction policy), differ from the target's.
  base::Error SetBucketConfig(std::string_view bucket, std::string_view uuid,
                              const value::BucketSettings& settings) override;
  base::Result<plan::cluster::bucket::ECCVSupport> CheckBucketSupportsECCV(std::string_view bucket) override;
  // False before 7.2.0 without a request; a bucket not there yet answers true.
  base::Result<bool> CheckBucketSupportsHistory(std::string_view bucket) override;

  // ---- collections ----
  base::Result<plan::services::data::ManifestPtr> GetCollectionManifest(std::string_view bucket,
                                                                        std::string_view uuid) override;
  // "failed to update cluster collection manifest: %w"; the REST client's
  // ErrManifestUpdatedByThirdParty becomes the plan's (plan/services/data/source_sink.h), which
  // stays reachable through it.
  base::Error SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest& manifest) override;
  base::Error Restrictions(std::string_view bucket, std::string_view uuid,
                           const std::optional<value::Restrictions>& restrictions) override;

  // ---- data ----
  // The options word the bucket's writers get, from its conflict-resolution type (one settings
  // read).
  base::Result<int> MetaOptions(std::string_view bucket);
  // Callbacks over a new, started writer pool of Threads() workers, writing with MetaOptions(bucket)
  // to the cluster's key-value connection string ("failed to get connection string: %w"). The
  // callbacks' own errors (an unknown allocator name, an agent that cannot connect) are returned
  // unchanged.
  base::Result<plan::services::data::CallbacksPtr> GetDataCallbacks(std::string_view bucket,
                                                                     std::string_view uuid) override;
  base::Result<value::SinkDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid,
                                                    const value::SourceDataRanges& source) override;
  base::Error PersistDataRanges(std::string_view bucket, std::string_view uuid,
                                const value::DataRanges& ranges) override;
  base::Error PersistVBDataRange(std::string_view bucket, std::string_view uuid, uint16_t vb,
                                 const value::DataRange& range) override;
  base::Result<value::DataRanges> RetrieveDataRanges(std::string_view bucket, std::string_view uuid) override;

  // ---- the plan ----
  base::Error UpdatePlan(const plan::Plan& plan) override;

  // ---- service metadata and statements (sink_services.cc) ----
  // Absent or empty input sends nothing. A cluster without the service, or whose version of it
  // cannot take the data, is logged and succeeds (sink_services.h); any other failure is returned
  // under the operation's context.
  // Also keeps the statistics in ClusterStatistics() and logs the users and groups concerned.
  base::Result<std::optional<value::UsersStats>> SetUsers(const std::optional<value::Users>& users,
                                                          bool overwrite) override;
  // Reads the bucket's settings first; only a bucket that takes views gets them.
  base::Error SetViews(std::string_view bucket, std::string_view uuid, const std::vector<value::DDoc>& views) override;
  base::Error SetGSI(std::string_view bucket, std::string_view uuid, const value::CollectionsMetaData& meta,
                     const std::optional<value::GSIIndexes>& indexes) override;
  base::Error SetEvents(const value::CollectionsMetaData& meta, const value::Events& events) override;
  base::Error SetClusterAnalytics(const value::CollectionsMetaData& meta,
                                  const std::optional<value::ClusterAnalytics>& analytics) override;
  base::Error SetBucketAnalytics(std::string_view bucket, std::string_view uuid, const value::CollectionsMetaData& meta,
                                 const std::optional<value::BucketAnalytics>& analytics) override;
  base::Error SetClusterQueryMetaData(const value::CollectionsMetaData& meta,
                                      const value::QueryMetaData& metadata) override;
  base::Error SetBucketQueryMetaData(std::string_view bucket, std::string_view uuid,
                                     const value::CollectionsMetaData& meta,
                                     const value::QueryMetaData& metadata) override;
  base::Error SetFullTextIndexes(std::string_view bucket, std::string_view uuid, const value::CollectionsMetaData& meta,
                                 const std::vector<value::FullTextIndex>& indexes) override;
  base::Error SetFullTextAliases(const value::CollectionsMetaData& meta,
                                 const std::vector<value::FullTextIndex>& aliases) override;
  // The statements through the client SDK (statements.h), after checking that the cluster runs the
  // services they need.
  base::Error ExecuteQueries(std::string_view bucket, std::string_view uuid,
                             const std::vector<value::QERVAQuery>& statements) override;
  base::Error ExecuteAnalyticsQueries(std::string_view bucket, std::string_view uuid,
                                      const std::vector<value::QERVAQuery>& statements) override;
  const value::ClusterStats& ClusterStatistics() const { return *stats_; }

 private:
  const std::shared_ptr<rest::Client> rest_;
  const std::shared_ptr<auth::BaseProvider> base_provider_;
  const std::shared_ptr<const toolshed::http::tls::Config> tls_config_;
  const std::string host_;
  const int threads_;
  const toolshed::orvelle::value::Version ov_version_;
  const bool disable_conf_res_restrict_;
  const bool skip_conflict_resolution_;
  const bool use_set_del_;
  const bool force_txn_;
  const bool disable_hlv_;
  // Only the users statistics are stored here.
  const std::shared_ptr<value::ClusterStats> stats_;
  const WorkerAllocatorType worker_allocator_;
  const std::string restore_dir_;
  const std::string plan_dir_;
  const std::string ranges_dir_;
};

// Never fails and contacts nothing: the cluster's version comes from what options.Rest learnt when
// it connected.
std::unique_ptr<Sink> NewSink(SinkOptions options);

}  // namespace backup::orvelle
