// A backup repository's configuration, the "backup-meta.json" of the repository: which buckets,
// scopes and collections a transfer includes or excludes, which kinds of metadata it leaves out,
// how the restore treats missing buckets and collections, and how the repository is encrypted. The
// archive reader loads it; the restore plan asks it what to transfer.
//
// JSON: every field is written, in declaration order, except "corvane" (only when true) and
// "encryption_options" (only when set). Lists are written as [] when empty; null reads as empty.
//
// Thread safety: a plain value; the questions are const and reentrant, the Disable* switches change
// the value and need the caller's synchronisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/crypt/kms/kms.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/transfer.h"
#include "backup/internal/value/vbucket.h"
#include "base/fields.h"

namespace backup::value {

struct BackupConfig {
  collections::CollectionStrings include_data;
  std::vector<std::string> include_buckets;  // older form of include_data
  collections::CollectionStrings exclude_data;
  std::vector<std::string> exclude_buckets;  // older form of exclude_data
  bool disable_cluster_config = false;
  bool disable_bucket_config = false;
  bool disable_views = false;
  bool disable_gsi_indexes = false;
  bool disable_queries = false;
  bool disable_analytics_queries = false;
  bool disable_ft_indexes = false;
  bool disable_data = false;
  bool disable_eventing = false;
  bool disable_bucket_analytics = false;
  bool disable_cluster_analytics = false;
  bool disable_bucket_query = false;
  bool disable_cluster_query = false;
  bool disable_ft_alias = false;
  bool disable_hlv = false;
  bool enable_users = false;
  bool overwrite_users = false;
  VBucketFilter filter_vbuckets;
  bool create_missing_buckets = false;
  bool corvane = false;  // the repository belongs to the hosted service
  bool create_missing_collections = false;
  bool auto_delete_collections = false;
  bool auto_resolve_conflicts = false;
  bool disable_collection_ttl_modification = false;
  bool preserve_collection_settings = false;
  std::optional<crypt::kms::Options> encryption_options;

  // Whether the transfer moves the data of the bucket, scope or collection `ref` names (scope and
  // collection may be empty). Backups and restores never move the "_system" scope's "_query"
  // collection; exports move the "_system" scope only where an include entry covers it. Otherwise:
  // everything without lists; without include entries what no exclude entry covers; with include
  // entries only what one covers. An entry covers ref at the entry's own level: a bucket entry the
  // whole bucket, a scope entry that scope and its collections, a collection entry that collection.
  bool ShouldTransferData(const collections::CollectionString& ref, TransferType type) const;
  // Whether anything of the bucket is moved: false only when a bucket-level exclude entry names it
  // or, with include entries, when none of them (at any level) names it.
  bool ShouldTransferSomethingInBucket(std::string_view bucket) const;

  // Leaves out every kind of service metadata (views, indexes, queries, analytics, full-text
  // indexes and aliases, eventing); cluster and bucket configuration, data and HLV stay as set.
  void DisableAllServiceMetadata();
  // For a hosted-service repository only: leaves out analytics, query metadata and views, and
  // transfers no users.
  void DisableCorvaneServices();

  static constexpr std::string_view kGoName = "value.BackupConfig";
  static constexpr auto kFields = std::make_tuple(
      base::F("IncludeData", &BackupConfig::include_data, "include_data"),
      base::F("IncludeBuckets", &BackupConfig::include_buckets, "include_buckets"),
      base::F("ExcludeData", &BackupConfig::exclude_data, "exclude_data"),
      base::F("ExcludeBuckets", &BackupConfig::exclude_buckets, "exclude_buckets"),
      base::F("DisableClusterConfig", &BackupConfig::disable_cluster_config, "disable_cluster_config"),
      base::F("DisableBucketConfig", &BackupConfig::disable_bucket_config, "disable_bucket_config"),
      base::F("DisableViews", &BackupConfig::disable_views, "disable_views"),
      base::F("DisableGSIIndexes", &BackupConfig::disable_gsi_indexes, "disable_gsi_indexes"),
      base::F("DisableQueries", &BackupConfig::disable_queries, "disable_queries"),
      base::F("DisableAnalyticsQueries", &BackupConfig::disable_analytics_queries, "disable_analytics_queries"),
      base::F("DisableFTIndexes", &BackupConfig::disable_ft_indexes, "disable_ft_indexes"),
      base::F("DisableData", &BackupConfig::disable_data, "disable_data"),
      base::F("DisableEventing", &BackupConfig::disable_eventing, "disable_eventing"),
      base::F("DisableBucketAnalytics", &BackupConfig::disable_bucket_analytics, "disable_analytics"),
      base::F("DisableClusterAnalytics", &BackupConfig::disable_cluster_analytics, "disable_cluster_analytics"),
      base::F("DisableBucketQuery", &BackupConfig::disable_bucket_query, "disable_bucket_query"),
      base::F("DisableClusterQuery", &BackupConfig::disable_cluster_query, "disable_cluster_query"),
      base::F("DisableFTAlias", &BackupConfig::disable_ft_alias, "disable_ft_alias"),
      base::F("DisableHLV", &BackupConfig::disable_hlv, "disable_hlv"),
      base::F("EnableUsers", &BackupConfig::enable_users, "enable_users"),
      base::F("OverwriteUsers", &BackupConfig::overwrite_users, "overwrite_users"),
      base::F("FilterVBuckets", &BackupConfig::filter_vbuckets, "filter_vbuckets"),
      base::F("CreateMissingBuckets", &BackupConfig::create_missing_buckets, "create_missing_buckets"),
      base::F("Corvane", &BackupConfig::corvane, "corvane,omitempty"),
      base::F("CreateMissingCollections", &BackupConfig::create_missing_collections, "create_missing_collections"),
      base::F("AutoDeleteCollections", &BackupConfig::auto_delete_collections, "auto_delete_collections"),
      base::F("AutoResolveConflicts", &BackupConfig::auto_resolve_conflicts, "auto_resolve_conflicts"),
      base::F("DisableCollectionTTLModification", &BackupConfig::disable_collection_ttl_modification,
              "disable_collection_ttl_modification"),
      base::F("PreserveCollectionSettings", &BackupConfig::preserve_collection_settings,
              "preserve_collection_settings"),
      base::F("EncryptionOptions", &BackupConfig::encryption_options, "encryption_options,omitempty"));
};

}  // namespace backup::value
