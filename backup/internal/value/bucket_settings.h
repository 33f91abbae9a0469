// A bucket's settings as the cluster manager reports them and as the system sends them back to
// create or edit a bucket: decoded from the cluster manager's bucket JSON, encoded as the create
// and edit forms, compared to decide whether a restored bucket needs an edit. The continuous
// backup engine reads the continuous-backup settings of every bucket from here.
//
// The optional records (auto-compaction, its allowed time period, continuous backup) and the
// collection-default history flag are shared pointers: copies of a BucketSettings share them, and
// Equal compares some of them by identity, not content (see Equal). Replace a record rather than
// changing it in place when other copies may still read it.
//
// The record's own JSON form (kFields) is the one kept with a backup: absent records are null,
// absent history limits, collection-default flag and vBucket count are left out.
//
// Thread safety: plain values without locks; the functions are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"

namespace backup::value {

using BucketType = std::string;
using ConflictResolutionType = std::string;
using EvictionPolicyType = std::string;
using StorageBackend = std::string;

inline constexpr std::string_view BucketTypeEphemeral = "ephemeral";
inline constexpr std::string_view ConflictResolutionTypeSeqno = "seqno";
// What a data source without demands on the sink gives: any sink passes.
inline constexpr std::string_view ConflictResolutionTypeAcceptAll = "accept_all";
inline constexpr std::string_view EvictionPolicyValueOnly = "valueOnly";
inline constexpr std::string_view EvictionPolicyFullEviction = "fullEviction";

// Exactly "valueOnly" and "fullEviction" (case matters).
constexpr bool ValidEvictionPolicy(std::string_view policy) {
  return policy == EvictionPolicyValueOnly || policy == EvictionPolicyFullEviction;
}

// A fragmentation threshold; 0 = not set.
struct FragThreshold {
  int64_t percentage = 0;
  int64_t size = 0;

  static constexpr std::string_view kGoName = "value.FragThreshold";
  static constexpr auto kFields = std::make_tuple(base::F("Percentage", &FragThreshold::percentage, "percentage"),
                                                  base::F("Size", &FragThreshold::size, "size"));
};

struct AllowedTimePeriodSettings {
  int64_t from_hour = 0;
  int64_t to_hour = 0;
  int64_t from_minute = 0;
  int64_t to_minute = 0;
  bool abort_outside = false;

  friend bool operator==(const AllowedTimePeriodSettings&, const AllowedTimePeriodSettings&) = default;

  static constexpr std::string_view kGoName = "value.AllowedTimePeriodSettings";
  static constexpr auto kFields = std::make_tuple(
      base::F("FromHour", &AllowedTimePeriodSettings::from_hour, "fromHour"),
      base::F("ToHour", &AllowedTimePeriodSettings::to_hour, "toHour"),
      base::F("FromMinute", &AllowedTimePeriodSettings::from_minute, "fromMinute"),
      base::F("ToMinute", &AllowedTimePeriodSettings::to_minute, "toMinute"),
      base::F("AbortOutside", &AllowedTimePeriodSettings::abort_outside, "abortOutside"));
};

struct AutoCompactionSettings {
  bool parallel_db_and_view_compaction = false;
  std::shared_ptr<AllowedTimePeriodSettings> allowed_time_period;  // null: no period
  FragThreshold db_frag_threshold;
  FragThreshold view_frag_threshold;
  double purge_interval = 0;

  static constexpr std::string_view kGoName = "value.AutoCompactionSettings";
  static constexpr auto kFields = std::make_tuple(
      base::F("ParallelDBAndViewCompaction", &AutoCompactionSettings::parallel_db_and_view_compaction,
              "parallelDBAndViewCompaction"),
      base::F("AllowedTimePeriod", &AutoCompactionSettings::allowed_time_period, "allowedTimePeriod"),
      base::F("DBFragThreshold", &AutoCompactionSettings::db_frag_threshold, "databaseFragmentationThreshold"),
      base::F("ViewFragThreshold", &AutoCompactionSettings::view_frag_threshold, "viewFragmentationThreshold"),
      base::F("PurgeInterval", &AutoCompactionSettings::purge_interval, "purgeInterval"));
};

struct ContinuousBackupSettings {
  bool enabled = false;
  uint32_t interval = 0;  // minutes between backups
  std::string location;   // where the backups go

  friend bool operator==(const ContinuousBackupSettings&, const ContinuousBackupSettings&) = default;

  static constexpr std::string_view kGoName = "value.ContinuousBackupSettings";
  static constexpr auto kFields = std::make_tuple(base::F("Enabled", &ContinuousBackupSettings::enabled, "enabled"),
                                                  base::F("Interval", &ContinuousBackupSettings::interval, "interval"),
                                                  base::F("Location", &ContinuousBackupSettings::location, "location"));
};

struct BucketSettings {
  std::string name;
  BucketType bucket_type;
  int64_t proxy_port = 0;  // 0 = none
  bool replica_index = false;
  std::string uuid;
  int64_t replica_number = 0;
  int64_t threads_number = 0;  // 0 = not set
  EvictionPolicyType eviction_policy;
  ConflictResolutionType conflict_res;
  int64_t ram_quota = 0;  // MiB
  bool flush_enabled = false;
  double ephemeral_purge_interval = 0;
  std::shared_ptr<AutoCompactionSettings> ac_settings;  // null: none of its own
  int64_t max_ttl = 0;                                  // seconds; 0 = none
  std::string compression_mode;
  StorageBackend storage_backend;
  std::string durability_min_level;
  std::optional<uint64_t> history_retention_seconds;
  std::optional<uint64_t> history_retention_bytes;
  std::shared_ptr<bool> history_retention_collection_default;
  bool enable_cross_cluster_versioning = false;
  std::shared_ptr<ContinuousBackupSettings> continuous_backup_settings;
  std::optional<uint16_t> num_vbuckets;

  // The application/x-www-form-urlencoded body that edits the bucket (edit true) or creates it
  // (edit false, which adds the creation-only keys). Keys in ascending byte order, values escaped.
  std::string FormEncoded(bool edit) const;

  // Whether a restored bucket's settings match: the plain settings by value; the continuous-backup
  // record and the collection-default flag by identity (both null, or the very same object, so
  // settings decoded twice from the same JSON differ when either is set); the history limits by
  // value; auto-compaction by value only when both have their own, distinct records (the allowed
  // time period the same way). UUID, quota, compression mode, ephemeral purge interval,
  // cross-cluster versioning and vBucket count are not compared.
  bool Equal(const BucketSettings& other) const;

  static constexpr std::string_view kGoName = "value.BucketSettings";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &BucketSettings::name, "name"), base::F("BucketType", &BucketSettings::bucket_type, "bucketType"),
      base::F("ProxyPort", &BucketSettings::proxy_port, "proxyPort"),
      base::F("ReplicaIndex", &BucketSettings::replica_index, "replicaIndex"),
      base::F("UUID", &BucketSettings::uuid, "uuid"),
      base::F("ReplicaNumber", &BucketSettings::replica_number, "replicaNumber"),
      base::F("ThreadsNumber", &BucketSettings::threads_number, "threadsNumber"),
      base::F("EvictionPolicy", &BucketSettings::eviction_policy, "evictionPolicy"),
      base::F("ConflictRes", &BucketSettings::conflict_res, "conflictResolutionType"),
      base::F("RAMQuota", &BucketSettings::ram_quota, "ramQuota"),
      base::F("FlushEnabled", &BucketSettings::flush_enabled, "flushEnabled"),
      base::F("EphemeralPurgeInterval", &BucketSettings::ephemeral_purge_interval, "ephemeral_purge_interval"),
      base::F("ACSettings", &BucketSettings::ac_settings, "autoCompactionSettings"),
      base::F("MaxTTL", &BucketSettings::max_ttl, "maxTTL"),
      base::F("CompressionMode", &BucketSettings::compression_mode, "compressionMode"),
      base::F("StorageBackend", &BucketSettings::storage_backend, "storageBackend"),
      base::F("DurabilityMinLevel", &BucketSettings::durability_min_level, "durabilityMinLevel"),
      base::F("HistoryRetentionSeconds", &BucketSettings::history_retention_seconds,
              "historyRetentionSeconds,omitempty"),
      base::F("HistoryRetentionBytes", &BucketSettings::history_retention_bytes, "historyRetentionBytes,omitempty"),
      base::F("HistoryRetentionCollectionDefault", &BucketSettings::history_retention_collection_default,
              "historyRetentionCollectionDefault,omitempty"),
      base::F("EnableCrossClusterVersioning", &BucketSettings::enable_cross_cluster_versioning,
              "enableCrossClusterVersioning"),
      base::F("ContinuousBackupSettings", &BucketSettings::continuous_backup_settings, "continuousBackup"),
      base::F("NumVBuckets", &BucketSettings::num_vbuckets, "numVBuckets,omitempty"));
};

inline const base::Error ErrContinuousBackupIncomplete =
    base::Error::New("continuous backup enabled set but interval or location not set");

// Decodes one bucket of the cluster manager's bucket listing or stream. The quota's "rawRAM"
// bytes become whole MiB; "controllers"."flush" non-empty means flush is enabled. An ephemeral
// bucket takes "purgeInterval" as its own and gets neither continuous-backup nor auto-compaction
// settings. Otherwise "continuousBackupEnabled" (when present) needs "continuousBackupInterval"
// and "continuousBackupLocation" too, else ErrContinuousBackupIncomplete; "autoCompactionSettings"
// false means none, and anything else is decoded as the settings object (null as an empty one; a
// missing key fails as empty JSON input does), taking "purgeInterval" from the bucket. A threshold
// value that is not a number counts as 0. JSON errors are returned unchanged.
base::Result<BucketSettings> UnmarshalBucketSettingsFromREST(std::string_view raw);

}  // namespace backup::value
