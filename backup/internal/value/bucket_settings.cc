/*
 * Translates bucket settings between the cluster manager's JSON and the form text sent to create
 * or edit a bucket. Reading takes two steps: the JSON is parsed into private records of the same
 * shape, then converted field by field, with units changed and the parts of varying JSON kind read
 * last. Values that may be missing stay optional or null through that conversion, and the form
 * writer leaves them out. The comparison of two settings treats shared records partly by identity
 * and partly by content.
 */
#include "backup/internal/value/bucket_settings.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/url.h"

namespace backup::value {

namespace {

// The bucket as the cluster manager reports it. The auto-compaction value and the thresholds'
// values may be of several JSON kinds, so they are kept raw and read once the kind is known.
struct QuotaREST {
  // In bytes; the settings keep the quota in whole MiB.
  int64_t raw_ram = 0;
  static constexpr std::string_view kGoName = "value.quotaREST";
  static constexpr auto kFields = std::make_tuple(base::F("RawRAM", &QuotaREST::raw_ram, "rawRAM"));
};

struct ControllersREST {
  // Only whether this text is empty matters; the text itself is not kept.
  std::string flush;
  static constexpr std::string_view kGoName = "value.controllersREST";
  static constexpr auto kFields = std::make_tuple(base::F("Flush", &ControllersREST::flush, "flush"));
};

// Either value may be something other than a number, in which case ThresholdValue turns it into 0.
struct FragThresholdREST {
  base::RawMessage percentage;
  base::RawMessage size;
  static constexpr std::string_view kGoName = "value.fragThresholdREST";
  static constexpr auto kFields = std::make_tuple(base::F("Percentage", &FragThresholdREST::percentage, "percentage"),
                                                  base::F("Size", &FragThresholdREST::size, "size"));
};

struct AutoCompactionREST {
  bool parallel_db_and_view_compaction = false;
  // Kept raw so that a missing key, which leaves the bytes empty, can be told from a period that
  // was given.
  base::RawMessage allowed_time_period;
  FragThresholdREST db_frag_threshold;
  FragThresholdREST view_frag_threshold;
  static constexpr std::string_view kGoName = "value.autoCompactionREST";
  static constexpr auto kFields = std::make_tuple(
      base::F("ParallelDBAndViewCompaction", &AutoCompactionREST::parallel_db_and_view_compaction,
              "parallelDBAndViewCompaction"),
      base::F("AllowedTimePeriod", &AutoCompactionREST::allowed_time_period, "allowedTimePeriod"),
      base::F("DBFragThreshold", &AutoCompactionREST::db_frag_threshold, "databaseFragmentationThreshold"),
      base::F("ViewFragThreshold", &AutoCompactionREST::view_frag_threshold, "viewFragmentationThreshold"));
};

// Field for field the shape of the JSON. The optional members tell a key that was missing from one
// reported as 0 or false, a difference the form writer depends on.
struct BucketREST {
  std::string name;
  BucketType bucket_type;
  int64_t proxy_port = 0;
  bool replica_index = false;
  std::string uuid;
  int64_t replica_number = 0;
  int64_t threads_number = 0;
  EvictionPolicyType eviction_policy;
  ConflictResolutionType conflict_res;
  int64_t max_ttl = 0;
  std::string compression_mode;
  StorageBackend storage_backend;
  std::string durability_min_level;
  bool enable_cross_cluster_versioning = false;
  std::optional<uint64_t> history_retention_seconds;
  std::optional<uint64_t> history_retention_bytes;
  std::optional<bool> history_retention_collection_default;
  std::optional<uint16_t> num_vbuckets;
  // Reported at the top level for every kind of bucket. It ends up in ephemeral_purge_interval for
  // an ephemeral bucket and in the auto-compaction settings for the others.
  double purge_interval = 0;
  QuotaREST quota;
  ControllersREST controllers;
  // Either the word false or an object, so it can't be parsed until AutoCompaction has looked at
  // it.
  base::RawMessage auto_compaction_settings;
  // Its presence, not its value, decides whether the two members below are required.
  std::optional<bool> continuous_backup_enabled;
  std::optional<uint32_t> continuous_backup_interval;
  std::optional<std::string> continuous_backup_location;

  static constexpr std::string_view kGoName = "value.bucketSettingsREST";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &BucketREST::name, "name"), base::F("BucketType", &BucketREST::bucket_type, "bucketType"),
      base::F("ProxyPort", &BucketREST::proxy_port, "proxyPort"),
      base::F("ReplicaIndex", &BucketREST::replica_index, "replicaIndex"), base::F("UUID", &BucketREST::uuid, "uuid"),
      base::F("ReplicaNumber", &BucketREST::replica_number, "replicaNumber"),
      base::F("ThreadsNumber", &BucketREST::threads_number, "threadsNumber"),
      base::F("EvictionPolicy", &BucketREST::eviction_policy, "evictionPolicy"),
      base::F("ConflictRes", &BucketREST::conflict_res, "conflictResolutionType"),
      base::F("MaxTTL", &BucketREST::max_ttl, "maxTTL"),
      base::F("CompressionMode", &BucketREST::compression_mode, "compressionMode"),
      base::F("StorageBackend", &BucketREST::storage_backend, "storageBackend"),
      base::F("DurabilityMinLevel", &BucketREST::durability_min_level, "durabilityMinLevel"),
      base::F("EnableCrossClusterVersioning", &BucketREST::enable_cross_cluster_versioning,
              "enableCrossClusterVersioning"),
      base::F("HistoryRetentionSeconds", &BucketREST::history_retention_seconds, "historyRetentionSeconds"),
      base::F("HistoryRetentionBytes", &BucketREST::history_retention_bytes, "historyRetentionBytes"),
      base::F("HistoryRetentionCollectionDefault", &BucketREST::history_retention_collection_default,
              "historyRetentionCollectionDefault"),
      base::F("NumVBuckets", &BucketREST::num_vbuckets, "numVBuckets"),
      base::F("PurgeInterval", &BucketREST::purge_interval, "purgeInterval"),
      base::F("Quota", &BucketREST::quota, "quota"), base::F("Controllers", &BucketREST::controllers, "controllers"),
      base::F("AutoCompactionSettings", &BucketREST::auto_compaction_settings, "autoCompactionSettings"),
      base::F("ContinuousBackupEnabled", &BucketREST::continuous_backup_enabled, "continuousBackupEnabled"),
      base::F("ContinuousBackupInterval", &BucketREST::continuous_backup_interval, "continuousBackupInterval"),
      base::F("ContinuousBackupLocation", &BucketREST::continuous_backup_location, "continuousBackupLocation"));
};

constexpr int64_t kMiB = 1048576;

// A JSON number with its fraction dropped (saturating at the ends of int64); anything else is 0.
base::Result<int64_t> ThresholdValue(const base::RawMessage& raw) {
  const std::string& b = raw.bytes;
  // The first byte is enough to tell a number from the other JSON kinds. A missing key leaves the
  // text empty and also counts as 0.
  if (b.empty() || !(b[0] == '-' || (b[0] >= '0' && b[0] <= '9'))) return 0;
  double v = 0;
  if (auto r = base::Unmarshal(b, v); !r) return std::unexpected(r.error());
  // Truncation goes towards zero: 12.9 becomes 12 and -0.5 becomes 0.
  v = std::trunc(v);
  // This is 2^63, one above the largest int64, which a double can't hold exactly. The range has to
  // be checked before the cast, since converting a double that does not fit is undefined
  // behaviour.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

base::Result<FragThreshold> Threshold(const FragThresholdREST& raw) {
  base::Result<int64_t> percentage = ThresholdValue(raw.percentage);
  if (!percentage) return std::unexpected(percentage.error());
  base::Result<int64_t> size = ThresholdValue(raw.size);
  if (!size) return std::unexpected(size.error());
  return FragThreshold{*percentage, *size};
}

// Returns a null pointer, not an error, when the bucket has no auto-compaction settings of its
// own. The purge interval is passed in because it stands beside this object in the JSON, not
// inside it.
base::Result<std::shared_ptr<AutoCompactionSettings>> AutoCompaction(const base::RawMessage& raw,
                                                                      double purge_interval) {
  // Has to come before the parse, because false is not an object and could not be read into the
  // record.
  if (raw.bytes == "false") return nullptr;
  AutoCompactionREST got;
  // An empty text (the key was missing) fails here as empty JSON input.
  if (auto r = base::Unmarshal(raw.bytes, got); !r) return std::unexpected(r.error());
  auto ac = std::make_shared<AutoCompactionSettings>();
  ac->parallel_db_and_view_compaction = got.parallel_db_and_view_compaction;
  ac->purge_interval = purge_interval;
  base::Result<FragThreshold> db = Threshold(got.db_frag_threshold);
  if (!db) return std::unexpected(db.error());
  ac->db_frag_threshold = *db;
  base::Result<FragThreshold> view = Threshold(got.view_frag_threshold);
  if (!view) return std::unexpected(view.error());
  ac->view_frag_threshold = *view;
  // Without the key the pointer stays null, and the form then carries none of the
  // allowedTimePeriod fields.
  if (!got.allowed_time_period.bytes.empty()) {
    auto period = std::make_shared<AllowedTimePeriodSettings>();
    if (auto r = base::Unmarshal(got.allowed_time_period.bytes, *period); !r) return std::unexpected(r.error());
    ac->allowed_time_period = std::move(period);
  }
  return ac;
}

// The form uses two spellings of a boolean: 1 and 0 from this function for replicaIndex and
// flushEnabled, true and false from Bool for the rest.
std::string Flag(bool b) { return b ? "1" : "0"; }
std::string Bool(bool b) { return b ? "true" : "false"; }
std::string Float(double v) { return base::FormatFloat(v, 'f', -1, 64); }

// Called only when the bucket has settings of its own, so "autoCompactionDefined" is always true
// here and is otherwise left out.
void AddAutoCompaction(base::Values& form, const AutoCompactionSettings& ac) {
  form.Add("autoCompactionDefined", "true");
  form.Add("parallelDBAndViewCompaction", Bool(ac.parallel_db_and_view_compaction));
  const std::pair<const char*, int64_t> thresholds[] = {
      {"databaseFragmentationThreshold[percentage]", ac.db_frag_threshold.percentage},
      {"databaseFragmentationThreshold[size]", ac.db_frag_threshold.size},
      {"viewFragmentationThreshold[percentage]", ac.view_frag_threshold.percentage},
      {"viewFragmentationThreshold[size]", ac.view_frag_threshold.size},
  };
  // A threshold of 0 means not set and is not sent. With a percentage of 30 and a size that was
  // not a number, only the percentage key goes into the form.
  for (const auto& [key, value] : thresholds)
    if (value != 0) form.Add(key, fmt::format("{}", value));
  // Unlike the thresholds, the purge interval is sent even when it is 0.
  form.Add("purgeInterval", Float(ac.purge_interval));
  if (const AllowedTimePeriodSettings* p = ac.allowed_time_period.get()) {
    form.Add("allowedTimePeriod[abortOutside]", Bool(p->abort_outside));
    form.Add("allowedTimePeriod[toMinute]", fmt::format("{}", p->to_minute));
    form.Add("allowedTimePeriod[toHour]", fmt::format("{}", p->to_hour));
    form.Add("allowedTimePeriod[fromMinute]", fmt::format("{}", p->from_minute));
    form.Add("allowedTimePeriod[fromHour]", fmt::format("{}", p->from_hour));
  }
}

bool AutoCompactionEqual(const AutoCompactionSettings& a, const AutoCompactionSettings& b) {
  if (a.parallel_db_and_view_compaction != b.parallel_db_and_view_compaction ||
      a.db_frag_threshold.percentage != b.db_frag_threshold.percentage ||
      a.db_frag_threshold.size != b.db_frag_threshold.size ||
      a.view_frag_threshold.percentage != b.view_frag_threshold.percentage ||
      a.view_frag_threshold.size != b.view_frag_threshold.size || !(a.purge_interval == b.purge_interval))
    return false;
  // The periods are compared by content only when both sides have one.
  if (a.allowed_time_period == b.allowed_time_period || !a.allowed_time_period || !b.allowed_time_period) return true;
  return *a.allowed_time_period == *b.allowed_time_period;
}

}  // namespace

// Any part that can't be read fails the whole call, so a caller never gets half-filled settings.
// The order of the later steps matters: an ephemeral bucket returns before the continuous backup
// and auto-compaction parts are looked at.
base::Result<BucketSettings> UnmarshalBucketSettingsFromREST(std::string_view raw) {
  BucketREST got;
  if (auto r = base::Unmarshal(raw, got); !r) return std::unexpected(r.error());

  BucketSettings s;
  s.name = std::move(got.name);
  s.bucket_type = std::move(got.bucket_type);
  s.proxy_port = got.proxy_port;
  s.replica_index = got.replica_index;
  s.uuid = std::move(got.uuid);
  s.replica_number = got.replica_number;
  s.threads_number = got.threads_number;
  s.eviction_policy = std::move(got.eviction_policy);
  s.conflict_res = std::move(got.conflict_res);
  // Bytes to MiB, dropping the remainder: 104857600 gives 100, and so does 105000000.
  s.ram_quota = got.quota.raw_ram / kMiB;
  // A flush entry is taken as the sign that flushing is enabled.
  s.flush_enabled = !got.controllers.flush.empty();
  s.max_ttl = got.max_ttl;
  s.compression_mode = std::move(got.compression_mode);
  s.storage_backend = std::move(got.storage_backend);
  s.durability_min_level = std::move(got.durability_min_level);
  s.history_retention_seconds = got.history_retention_seconds;
  s.history_retention_bytes = got.history_retention_bytes;
  // Missing stays null, so a reported false is still distinct from no report. Each call makes a
  // new record, which matters to Equal because it compares this pointer by identity.
  if (got.history_retention_collection_default)
    s.history_retention_collection_default = std::make_shared<bool>(*got.history_retention_collection_default);
  s.enable_cross_cluster_versioning = got.enable_cross_cluster_versioning;
  s.num_vbuckets = got.num_vbuckets;

  // Tests the new settings and not the parsed record, whose bucket type has been moved out by now.
  // Returning here also means that an ephemeral bucket may lack "autoCompactionSettings", which is
  // an error for any other type.
  if (s.bucket_type == BucketTypeEphemeral) {
    s.ephemeral_purge_interval = got.purge_interval;
    return s;
  }

  // Tests whether the key was there, not whether it is true. A bucket reporting false must still
  // give interval and location, and gets a record with enabled set to false.
  if (got.continuous_backup_enabled) {
    if (!got.continuous_backup_interval || !got.continuous_backup_location)
      return std::unexpected(ErrContinuousBackupIncomplete);
    s.continuous_backup_settings = std::make_shared<ContinuousBackupSettings>(ContinuousBackupSettings{
        *got.continuous_backup_enabled, *got.continuous_backup_interval, std::move(*got.continuous_backup_location)});
  }

  base::Result<std::shared_ptr<AutoCompactionSettings>> ac =
      AutoCompaction(got.auto_compaction_settings, got.purge_interval);
  if (!ac) return std::unexpected(ac.error());
  s.ac_settings = *std::move(ac);
  return s;
}

// With edit set, the form leaves out bucket type, conflict resolution, storage backend and number
// of vBuckets, which are sent only at creation. Optional texts are skipped when empty, so the form
// never carries a blank value for them.
std::string BucketSettings::FormEncoded(bool edit) const {
  const bool ephemeral = bucket_type == BucketTypeEphemeral;
  base::Values form;
  form.Add("name", name);
  if (!ephemeral) form.Add("replicaIndex", Flag(replica_index));
  form.Add("replicaNumber", fmt::format("{}", replica_number));
  if (!eviction_policy.empty()) form.Add("evictionPolicy", eviction_policy);
  // The port and "authType" go together: without a port neither is sent.
  if (proxy_port != 0) {
    form.Add("proxyPort", fmt::format("{}", proxy_port));
    form.Add("authType", "none");
  }
  // Zero or a negative number means no choice was made, and the key is left out.
  if (threads_number > 0) form.Add("threadsNumber", fmt::format("{}", threads_number));
  form.Add("ramQuotaMB", fmt::format("{}", ram_quota));
  form.Add("flushEnabled", Flag(flush_enabled));
  if (!compression_mode.empty()) form.Add("compressionMode", compression_mode);
  // AddAutoCompaction writes the same key. Settings read from the cluster never have both, since
  // an ephemeral bucket gets no ac_settings, so the key occurs once.
  if (ephemeral) form.Add("purgeInterval", Float(ephemeral_purge_interval));
  if (ac_settings) AddAutoCompaction(form, *ac_settings);
  if (!durability_min_level.empty()) form.Add("durabilityMinLevel", durability_min_level);
  // The pointer is tested, not the value it points to, so an explicit false is sent.
  if (history_retention_collection_default)
    form.Add("historyRetentionCollectionDefault", Bool(*history_retention_collection_default));
  // A retention of 0 that was set is sent as "0"; only an unset one is left out. The same holds
  // for the seconds below.
  if (history_retention_bytes) form.Add("historyRetentionBytes", fmt::format("{}", *history_retention_bytes));
  if (history_retention_seconds) form.Add("historyRetentionSeconds", fmt::format("{}", *history_retention_seconds));
  // Cross-cluster versioning cannot be asked for at creation; the client edits it in afterwards.
  if (edit && enable_cross_cluster_versioning) form.Add("enableCrossClusterVersioning", "true");
  // A record with enabled false is sent too, with its interval, so an edit can switch continuous
  // backup off.
  if (const ContinuousBackupSettings* cb = continuous_backup_settings.get()) {
    form.Add("continuousBackupEnabled", Bool(cb->enabled));
    form.Add("continuousBackupInterval", fmt::format("{}", cb->interval));
    if (!cb->location.empty()) form.Add("continuousBackupLocation", cb->location);
  }
  // A TTL of 0 is left out, so this form can't carry a change back to 0.
  if (max_ttl != 0) form.Add("maxTTL", fmt::format("{}", max_ttl));

  if (!edit) {
    form.Add("bucketType", bucket_type);
    // The conflict resolution type is always sent at creation; an empty one falls back to
    // ConflictResolutionTypeSeqno.
    form.Add("conflictResolutionType", conflict_res.empty() ? std::string(ConflictResolutionTypeSeqno) : conflict_res);
    if (!storage_backend.empty()) form.Add("storageBackend", storage_backend);
    if (num_vbuckets) form.Add("numVBuckets", fmt::format("{}", *num_vbuckets));
  }
  return form.Encode();
}

// Not every field takes part: settings that differ only in uuid, ram_quota, compression_mode or
// num_vbuckets, for instance, still count as equal. A new field has to be added here by hand if it
// should matter.
bool BucketSettings::Equal(const BucketSettings& other) const {
  // The two lists are compared position by position, so they must name the same fields in the same
  // order. std::tie holds references and copies no strings.
  if (std::tie(name, bucket_type, proxy_port, replica_index, replica_number, threads_number, eviction_policy,
               conflict_res, flush_enabled, storage_backend, durability_min_level, max_ttl) !=
      std::tie(other.name, other.bucket_type, other.proxy_port, other.replica_index, other.replica_number,
               other.threads_number, other.eviction_policy, other.conflict_res, other.flush_enabled,
               other.storage_backend, other.durability_min_level, other.max_ttl))
    return false;
  // By identity (both null, or the very same record), not by content.
  if (continuous_backup_settings != other.continuous_backup_settings ||
      history_retention_collection_default != other.history_retention_collection_default)
    return false;
  // An unset retention differs from one set to 0.
  if (history_retention_bytes != other.history_retention_bytes ||
      history_retention_seconds != other.history_retention_seconds)
    return false;
  // Auto-compaction settings are compared by content, and only when both sides have them. The null
  // tests must come before the dereference below.
  if (ac_settings == other.ac_settings || !ac_settings || !other.ac_settings) return true;
  return AutoCompactionEqual(*ac_settings, *other.ac_settings);
}

}  // namespace backup::value
