// The bucket manager over the cluster manager's REST API: "/pools/default/buckets" and each
// bucket's path, the settings as a form, the bucket documents read back, and the error replies.
#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/url.h"
#include "plover/bucket_manager.h"
#include "plover/bucket_mgmt_provider.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/logging.h"
#include "plover/mgmt_rest.h"
#include "plover/mgmt_util.h"
#include "plover/providers_core.h"
#include "plover/wait_until_ready.h"
#include "quillon/http/httpcomponent.h"

namespace plover {

namespace bucket_detail {

base::Error checkSettings(const BucketSettings& s) {
  if (s.Name.empty()) return makeInvalidArgumentsError("Name invalid, must be set.");
  if (s.RAMQuotaMB < 100) return makeInvalidArgumentsError("Memory quota invalid, must be greater than 100MB");
  if ((s.MaxTTL > base::Duration::zero() || s.MaxExpiry > base::Duration::zero()) &&
      s.BucketType == BucketTypeMemcached)
    return makeInvalidArgumentsError("maxExpiry is not supported for memcached buckets");
  return {};
}

}  // namespace bucket_detail

namespace {

using bucket_detail::wholeSeconds;

constexpr std::string_view kBucketsPath = "/pools/default/buckets";

constexpr mgmtRequestTemplate kGetTemplate{ServiceTypeManagement, "GET", "", true};
constexpr mgmtRequestTemplate kCreateTemplate{ServiceTypeManagement, "POST", kFormURLEncoded, false};
constexpr mgmtRequestTemplate kUpdateTemplate{ServiceTypeManagement, "POST", kFormURLEncoded, false};
constexpr mgmtRequestTemplate kDropTemplate{ServiceTypeManagement, "DELETE", "", false};
constexpr mgmtRequestTemplate kFlushTemplate{ServiceTypeManagement, "POST", "", false};

std::string bucketPath(std::string_view name) { return fmt::format("{}/{}", kBucketsPath, base::PathEscape(name)); }

mgmtSpanAttributes named(const std::string& name) { return {{"db.name", name}}; }

using mgmt_util::lowered;
using mgmt_util::contains;

// ---- The bucket document.

struct jsonBucketControllers {
  std::string Flush;
  static constexpr auto kFields = std::make_tuple(base::F("Flush", &jsonBucketControllers::Flush, "flush"));
};

struct jsonBucketQuota {
  uint64_t RAM = 0;
  uint64_t RawRAM = 0;
  static constexpr auto kFields =
      std::make_tuple(base::F("RAM", &jsonBucketQuota::RAM, "ram"), base::F("RawRAM", &jsonBucketQuota::RawRAM, "rawRAM"));
};

struct jsonBucketSettings {
  std::string Name;
  jsonBucketControllers Controllers;
  bool ReplicaIndex = false;
  jsonBucketQuota Quota;
  uint32_t ReplicaNumber = 0;
  std::string BucketType;
  std::string ConflictResolutionType;
  std::string EvictionPolicy;
  uint32_t MaxTTL = 0;
  std::string CompressionMode;
  std::string DurabilityMinLevel;
  std::string StorageBackend;
  uint16_t NumVBuckets = 0;
  std::optional<bool> HistoryRetentionCollectionDefault;
  uint64_t HistoryRetentionBytes = 0;
  int64_t HistoryRetentionSeconds = 0;

  static constexpr std::string_view kGoName = "plover.jsonBucketSettings";
  static constexpr auto kFields = std::make_tuple(
      base::F("Name", &jsonBucketSettings::Name, "name"),
      base::F("Controllers", &jsonBucketSettings::Controllers, "controllers"),
      base::F("ReplicaIndex", &jsonBucketSettings::ReplicaIndex, "replicaIndex"),
      base::F("Quota", &jsonBucketSettings::Quota, "quota"),
      base::F("ReplicaNumber", &jsonBucketSettings::ReplicaNumber, "replicaNumber"),
      base::F("BucketType", &jsonBucketSettings::BucketType, "bucketType"),
      base::F("ConflictResolutionType", &jsonBucketSettings::ConflictResolutionType, "conflictResolutionType"),
      base::F("EvictionPolicy", &jsonBucketSettings::EvictionPolicy, "evictionPolicy"),
      base::F("MaxTTL", &jsonBucketSettings::MaxTTL, "maxTTL"),
      base::F("CompressionMode", &jsonBucketSettings::CompressionMode, "compressionMode"),
      base::F("DurabilityMinLevel", &jsonBucketSettings::DurabilityMinLevel, "durabilityMinLevel"),
      base::F("StorageBackend", &jsonBucketSettings::StorageBackend, "storageBackend"),
      base::F("NumVBuckets", &jsonBucketSettings::NumVBuckets, "numVBuckets"),
      base::F("HistoryRetentionCollectionDefault", &jsonBucketSettings::HistoryRetentionCollectionDefault,
              "historyRetentionCollectionDefault"),
      base::F("HistoryRetentionBytes", &jsonBucketSettings::HistoryRetentionBytes, "historyRetentionBytes"),
      base::F("HistoryRetentionSeconds", &jsonBucketSettings::HistoryRetentionSeconds, "historyRetentionSeconds"));
};

DurabilityLevel durabilityFromManagementAPI(std::string_view text) {
  if (text == "majority") return DurabilityLevelMajority;
  if (text == "majorityAndPersistActive") return DurabilityLevelMajorityAndPersistOnMaster;
  if (text == "persistToMajority") return DurabilityLevelPersistToMajority;
  return DurabilityLevelNone;
}

base::Result<BucketSettings> fromData(const jsonBucketSettings& d) {
  BucketSettings s;
  s.Name = d.Name;
  s.FlushEnabled = !d.Controllers.Flush.empty();
  s.ReplicaIndexDisabled = !d.ReplicaIndex;
  s.RAMQuotaMB = d.Quota.RawRAM / 1048576;
  s.NumReplicas = d.ReplicaNumber;
  s.EvictionPolicy = d.EvictionPolicy;
  s.MaxTTL = s.MaxExpiry = std::chrono::seconds(d.MaxTTL);
  s.CompressionMode = d.CompressionMode;
  s.MinimumDurabilityLevel = durabilityFromManagementAPI(d.DurabilityMinLevel);
  s.StorageBackend = d.StorageBackend;
  s.NumVBuckets = d.NumVBuckets;
  if (d.HistoryRetentionCollectionDefault)
    s.HistoryRetentionCollectionDefault =
        *d.HistoryRetentionCollectionDefault ? HistoryRetentionCollectionDefaultEnabled : HistoryRetentionCollectionDefaultDisabled;
  s.HistoryRetentionBytes = d.HistoryRetentionBytes;
  // Seconds of any size are valid JSON; nanoseconds beyond a duration would wrap.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (d.HistoryRetentionSeconds > kMaxSeconds || d.HistoryRetentionSeconds < -kMaxSeconds)
    return std::unexpected(
        base::Error::New(fmt::format("historyRetentionSeconds {} does not fit a duration", d.HistoryRetentionSeconds)));
  s.HistoryRetentionDuration = std::chrono::seconds(d.HistoryRetentionSeconds);
  if (d.BucketType != BucketTypeSalvane && d.BucketType != BucketTypeEphemeral && d.BucketType != BucketTypeMemcached)
    return std::unexpected(base::Error::New("unrecognized bucket type string"));
  s.BucketType = d.BucketType;
  return s;
}

// ---- The form.

base::Result<base::Values> settingsToPostData(const BucketSettings& s) {
  auto refuse = [](std::string message) { return std::unexpected(makeInvalidArgumentsError(std::move(message))); };
  if (base::Error err = bucket_detail::checkSettings(s)) return std::unexpected(std::move(err));

  base::Values form;
  form.Add("name", s.Name);
  form.Add("flushEnabled", s.FlushEnabled ? "1" : "0");
  if (s.BucketType != BucketTypeEphemeral) form.Add("replicaIndex", s.ReplicaIndexDisabled ? "0" : "1");
  if (s.BucketType == BucketTypeSalvane || s.BucketType == BucketTypeEphemeral) {
    form.Add("bucketType", s.BucketType);
    form.Add("replicaNumber", fmt::to_string(s.NumReplicas));
  } else if (s.BucketType == BucketTypeMemcached) {
    if (s.NumReplicas != 0) return refuse(bucket_detail::kMemcachedReplicas);
    form.Add("bucketType", s.BucketType);
  } else {
    return refuse("unrecognized bucket type");
  }
  form.Add("ramQuotaMB", fmt::to_string(s.RAMQuotaMB));

  if (!s.EvictionPolicy.empty()) {
    const std::string& p = s.EvictionPolicy;
    if (s.BucketType == BucketTypeSalvane && (p == EvictionPolicyTypeNoEviction || p == EvictionPolicyTypeNotRecentlyUsed))
      return refuse("eviction policy is not valid for orvelle buckets");
    if (s.BucketType == BucketTypeEphemeral && (p == EvictionPolicyTypeFull || p == EvictionPolicyTypeValueOnly))
      return refuse("eviction policy is not valid for ephemeral buckets");
    if (s.BucketType == BucketTypeMemcached) return refuse("eviction policy is not valid for memcached buckets");
    form.Add("evictionPolicy", p);
  }
  // Both durations name one setting: the cluster takes the last value.
  if (s.MaxTTL > base::Duration::zero()) form.Add("maxTTL", fmt::to_string(wholeSeconds(s.MaxTTL)));
  if (s.MaxExpiry > base::Duration::zero()) form.Add("maxTTL", fmt::to_string(wholeSeconds(s.MaxExpiry)));
  if (!s.CompressionMode.empty()) form.Add("compressionMode", s.CompressionMode);
  if (s.MinimumDurabilityLevel > DurabilityLevelNone) {
    base::Result<std::string> level = toManagementAPI(s.MinimumDurabilityLevel);
    if (!level) return std::unexpected(level.error());
    form.Add("durabilityMinLevel", std::move(*level));
  }
  if (!s.StorageBackend.empty()) form.Add("storageBackend", s.StorageBackend);
  if (s.NumVBuckets != 0) form.Add("numVBuckets", fmt::to_string(s.NumVBuckets));
  switch (s.HistoryRetentionCollectionDefault) {
    case HistoryRetentionCollectionDefaultUnset:
      break;
    case HistoryRetentionCollectionDefaultEnabled:
      form.Add("historyRetentionCollectionDefault", "true");
      break;
    case HistoryRetentionCollectionDefaultDisabled:
      form.Add("historyRetentionCollectionDefault", "false");
      break;
    default:
      return refuse("unrecognized history retention collection default value");
  }
  if (s.HistoryRetentionDuration > base::Duration::zero())
    form.Add("historyRetentionSeconds", fmt::to_string(wholeSeconds(s.HistoryRetentionDuration)));
  if (s.HistoryRetentionBytes != 0) form.Add("historyRetentionBytes", fmt::to_string(s.HistoryRetentionBytes));
  return form;
}

// ---- Error replies.

struct bucketMgrErrorResp {
  std::map<std::string, std::string> Errors;
  static constexpr std::string_view kGoName = "plover.bucketMgrErrorResp";
  static constexpr auto kFields = std::make_tuple(base::F("Errors", &bucketMgrErrorResp::Errors, "errors"));
};

// The whole reply; a read failure is logged and gives none.
std::optional<std::string> readReply(mgmtResponse& resp) {
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp.Body);
  if (!body) {
    logDebugf("Failed to read bucket manager response body: {}", body.error().Message());
    return std::nullopt;
  }
  return std::move(*body);
}

base::Error notFoundReason(const std::string& body) {
  const std::string lower = lowered(body);
  if (contains(lower, "resource not found") || contains(lower, "non existent bucket")) return ErrBucketNotFound;
  return base::Error::New(body);
}

// The reason an error reply's "errors" object gives.
base::Error errorsReason(uint32_t status, const std::string& body) {
  bucketMgrErrorResp parsed;
  if (base::Result<void> r = base::Unmarshal(body, parsed); !r) {
    logDebugf("Failed to unmarshal error body: {}", r.error().Message());
    return base::Error::New(body);
  }
  // Of several entries the first in key order, so that one reply always reads the same.
  const std::string text = parsed.Errors.empty() ? std::string() : lowered(parsed.Errors.begin()->second);
  if (contains(text, "bucket with given name already exists")) return ErrBucketExists;
  if (status == 400) return ErrInvalidArgument;
  return base::Error::New(text);
}

// The reason of a refused status, inside an HTTPError with the whole reply as its text.
base::Error tryParseErrorMessage(const mgmtRestOp& op, mgmtResponse& resp, std::string_view noReason) {
  std::optional<std::string> body = readReply(resp);
  if (!body) return makeMgmtBadStatusError(std::string(noReason), &op.Request(), &resp);
  base::Error reason;
  if (resp.StatusCode == 404) {
    reason = notFoundReason(*body);
  } else if (base::Error limited = checkForRateLimitError(resp.StatusCode, *body)) {
    reason = std::move(limited);
  } else {
    reason = errorsReason(resp.StatusCode, *body);
  }
  return makeGenericMgmtError(std::move(reason), &op.Request(), &resp, std::move(*body));
}

// The reason of a refused flush. A reply other than not-found or flush-disabled is a plain error
// with the reply as its text.
base::Error tryParseFlushErrorMessage(const mgmtRestOp& op, mgmtResponse& resp) {
  std::optional<std::string> body = readReply(resp);
  if (!body) return makeMgmtBadStatusError("failed to flush bucket", &op.Request(), &resp);
  if (resp.StatusCode == 404) return makeGenericMgmtError(notFoundReason(*body), &op.Request(), &resp, *body);
  std::map<std::string, std::string> messages;
  if (base::Unmarshal(*body, messages)) {
    auto it = messages.find("_");
    if (it != messages.end() && contains(lowered(it->second), "flush is disabled"))
      return makeGenericMgmtError(ErrBucketNotFlushable, &op.Request(), &resp, *body);
  }
  return base::Error::New(*body);
}

// Sends and accepts exactly the operation's success status.
base::Error sendExpecting(mgmtProvider& mgmt, mgmtRestOp& op, std::string body, uint32_t success,
                          std::string_view noReason) {
  base::Result<mgmtResponse> resp = op.Send(mgmt, std::move(body));
  if (!resp) return resp.error();
  if (resp->StatusCode != success) return tryParseErrorMessage(op, *resp, noReason);
  return {};
}

// One GET of the bucket documents, decoded as T.
template <class T>
base::Result<T> get(mgmtProvider& mgmt, mgmtRestOp& op, std::string_view noReason) {
  base::Result<mgmtResponse> resp = op.Send(mgmt);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) return std::unexpected(tryParseErrorMessage(op, *resp, noReason));
  base::Result<std::string> body = quillon::ReadAllHTTPBody(*resp->Body);
  if (!body) return std::unexpected(body.error());
  T decoded{};
  if (base::Result<void> r = base::Unmarshal(*body, decoded); !r) return std::unexpected(r.error());
  return decoded;
}

}  // namespace

base::Result<BucketSettings> bucketManagementProviderCore::GetBucket(const std::string& name,
                                                                     const GetBucketOptions& opts) {
  mgmtRestOp op(*tracer, "manager_bucket_get_bucket", kGetTemplate, bucketPath(name), named(name),
                mgmtOpOptions::of(opts));
  base::Result<jsonBucketSettings> data = get<jsonBucketSettings>(*mgmt, op, "failed to get bucket");
  if (!data) return std::unexpected(data.error());
  return fromData(*data);
}

base::Result<std::map<std::string, BucketSettings>> bucketManagementProviderCore::GetAllBuckets(
    const GetAllBucketsOptions& opts) {
  mgmtRestOp op(*tracer, "manager_bucket_get_all_buckets", kGetTemplate, std::string(kBucketsPath), {},
                mgmtOpOptions::of(opts));
  // A null element reads as a bucket without members, so it fails on its type.
  base::Result<std::vector<jsonBucketSettings>> data =
      get<std::vector<jsonBucketSettings>>(*mgmt, op, "failed to get all buckets");
  if (!data) return std::unexpected(data.error());
  std::map<std::string, BucketSettings> buckets;
  for (const jsonBucketSettings& d : *data) {
    base::Result<BucketSettings> s = fromData(d);
    if (!s) return std::unexpected(s.error());
    buckets.insert_or_assign(s->Name, std::move(*s));
  }
  return buckets;
}

base::Error bucketManagementProviderCore::CreateBucket(const CreateBucketSettings& settings,
                                                       const CreateBucketOptions& opts) {
  mgmtRestOp op(*tracer, "manager_bucket_create_bucket", kCreateTemplate, std::string(kBucketsPath),
                named(settings.Name), mgmtOpOptions::of(opts));
  base::Result<base::Values> form = settingsToPostData(settings);
  if (!form) return form.error();
  if (!settings.ConflictResolutionType.empty()) form->Add("conflictResolutionType", settings.ConflictResolutionType);
  return sendExpecting(*mgmt, op, op.EncodeForm(*form), 202, "failed to create bucket");
}

base::Error bucketManagementProviderCore::UpdateBucket(const BucketSettings& settings,
                                                       const UpdateBucketOptions& opts) {
  mgmtRestOp op(*tracer, "manager_bucket_update_bucket", kUpdateTemplate, bucketPath(settings.Name),
                named(settings.Name), mgmtOpOptions::of(opts));
  base::Result<base::Values> form = settingsToPostData(settings);
  if (!form) return form.error();
  return sendExpecting(*mgmt, op, op.EncodeForm(*form), 200, "failed to update bucket");
}

base::Error bucketManagementProviderCore::DropBucket(const std::string& name, const DropBucketOptions& opts) {
  mgmtRestOp op(*tracer, "manager_bucket_drop_bucket", kDropTemplate, bucketPath(name), named(name),
                mgmtOpOptions::of(opts));
  return sendExpecting(*mgmt, op, {}, 200, "failed to drop bucket");
}

base::Error bucketManagementProviderCore::FlushBucket(const std::string& name, const FlushBucketOptions& opts) {
  mgmtRestOp op(*tracer, "manager_bucket_flush_bucket", kFlushTemplate, bucketPath(name) + "/controller/doFlush",
                named(name), mgmtOpOptions::of(opts));
  base::Result<mgmtResponse> resp = op.Send(*mgmt);
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return tryParseFlushErrorMessage(op, *resp);
  return {};
}

}  // namespace plover
