/*
 * Converts between bucket settings and the messages of the gRPC bucket admin service, and runs the
 * six bucket operations over it. A change passes through callOnBucket, which builds the request
 * only once the operation is ready and then makes the call. Reads fetch the whole bucket list
 * through listBuckets and turn entries back into settings with flBucketToBucket. Both directions
 * share small tables pairing protocol values with words, where an empty word means unset. The
 * conversions hold no state, and a request with a refused setting is never sent.
 */
#include "plover/bucket_mgmt_provider_fl.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "farlightdefs/genproto/descriptors.h"
#include "plover/bucket_mgmt_provider.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/mgmt_fl.h"

namespace plover {

namespace {

namespace bucketpb = ::orvelle::admin::bucket::v1;
namespace kvpb = ::orvelle::kv::v1;
using bucket_detail::wholeSeconds;

// Wraps the text as an invalid-argument error already in std::unexpected, so a conversion with any
// Result type can return it directly.
std::unexpected<base::Error> refuse(std::string message) {
  return std::unexpected(makeInvalidArgumentsError(std::move(message)));
}

// Used for creates only, as an update carries no type. An empty type is not defaulted: it ends in
// the last refusal, "unrecognized bucket type " with nothing after it.
base::Result<bucketpb::BucketType> bucketTypeToFL(const BucketType& t) {
  if (t == BucketTypeSalvane) return bucketpb::BUCKET_TYPE_ORVELLE;
  if (t == BucketTypeEphemeral) return bucketpb::BUCKET_TYPE_EPHEMERAL;
  if (t == BucketTypeMemcached) return refuse("memcached bucket type is not supported by the orvelle2 protocol");
  return refuse(fmt::format("unrecognized bucket type {}", t));
}

// The protocol's values and the cluster manager's words for them.
template <class E>
struct wordOf {
  // The key for wordFor; valueFor searches by word instead. Both return the first match, so values
  // and words should each be unique within a table.
  E value;
  const char* word;
};

// Used only to read a listed bucket's mode. The way out goes through evictionPolicyToFL, because
// there the bucket type decides which policies are allowed; a new mode must be added in both
// places.
constexpr wordOf<bucketpb::EvictionMode> kEvictionModes[] = {
    {bucketpb::EVICTION_MODE_FULL, EvictionPolicyTypeFull},
    {bucketpb::EVICTION_MODE_NOT_RECENTLY_USED, EvictionPolicyTypeNotRecentlyUsed},
    {bucketpb::EVICTION_MODE_VALUE_ONLY, EvictionPolicyTypeValueOnly},
    {bucketpb::EVICTION_MODE_NONE, EvictionPolicyTypeNoEviction}};
// Serves both directions, so a mode added here can at once be sent and read back.
constexpr wordOf<bucketpb::CompressionMode> kCompressionModes[] = {
    {bucketpb::COMPRESSION_MODE_OFF, CompressionModeOff},
    {bucketpb::COMPRESSION_MODE_PASSIVE, CompressionModePassive},
    {bucketpb::COMPRESSION_MODE_ACTIVE, CompressionModeActive}};
// Read for every listed bucket that reports a backend, but sent on creates only.
constexpr wordOf<bucketpb::StorageBackend> kStorageBackends[] = {
    {bucketpb::STORAGE_BACKEND_RAVELSTORE, StorageBackendRavelstore},
    {bucketpb::STORAGE_BACKEND_VORRIK, StorageBackendVorrik}};
// Used only towards the service, for creates; flBucketToBucket does not read a conflict resolution
// type back.
constexpr wordOf<bucketpb::ConflictResolutionType> kConflictResolutionTypes[] = {
    {bucketpb::CONFLICT_RESOLUTION_TYPE_TIMESTAMP, ConflictResolutionTypeTimestamp},
    {bucketpb::CONFLICT_RESOLUTION_TYPE_SEQUENCE_NUMBER, ConflictResolutionTypeSequenceNumber},
    {bucketpb::CONFLICT_RESOLUTION_TYPE_CUSTOM, ConflictResolutionTypeCustom}};

// The word of a value; empty for a number the table lacks.
template <class E, std::size_t N>
const char* wordFor(const wordOf<E> (&table)[N], E value) {
  // A linear scan is enough for tables of three or four entries at most.
  for (const auto& entry : table)
    if (entry.value == value) return entry.word;
  // settingsToReq takes an empty word as "not set", so a mode this table lacks is left out if the
  // settings read from a listing are sent back in an update.
  return "";
}

// The value of a word, compared exactly; else the refusal "unrecognized <what> <word>".
template <class E, std::size_t N>
base::Result<E> valueFor(const wordOf<E> (&table)[N], const std::string& word, std::string_view what) {
  // No case folding or trimming: a word that differs from the table's in one letter's case is
  // refused.
  for (const auto& entry : table)
    if (word == entry.word) return entry.value;
  // With what "compression mode" and the word "fast", the text is "unrecognized compression mode
  // fast".
  return refuse(fmt::format("unrecognized {} {}", what, word));
}

// DurabilityLevelNone has no case here and would be refused. The caller must filter it out first,
// which settingsToReq does by converting only levels above None.
base::Result<kvpb::DurabilityLevel> durabilityLevelToFL(DurabilityLevel l) {
  switch (l) {
    case DurabilityLevelMajority:
      return kvpb::DURABILITY_LEVEL_MAJORITY;
    case DurabilityLevelMajorityAndPersistOnMaster:
      return kvpb::DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE;
    case DurabilityLevelPersistToMajority:
      return kvpb::DURABILITY_LEVEL_PERSIST_TO_MAJORITY;
    default:
      return refuse(fmt::format("unrecognized durability level {}", static_cast<int>(l)));
  }
}

// The fields of both requests in their order; create-only ones where the request has them.
template <class Req>
base::Result<Req> settingsToReq(const BucketSettings& s, const ConflictResolutionType* conflict) {
  // Separates the two instantiations at compile time. The update message has no setters for the
  // create-only fields, so those blocks must stay under if constexpr; a plain if would not compile
  // for updates.
  constexpr bool create = std::is_same_v<Req, flCreateBucketRequest>;
  // Runs before any field is mapped, so a failure of the shared checks is reported ahead of any
  // conversion error below.
  if (base::Error err = bucket_detail::checkSettings(s)) return std::unexpected(std::move(err));
  // For a create, this decides which refusal a memcached bucket gets: with replicas it is this
  // one, without them the one from bucketTypeToFL. An update has no type conversion, so this check
  // is its only one here that looks at replicas.
  if (s.BucketType == BucketTypeMemcached && s.NumReplicas != 0) return refuse(bucket_detail::kMemcachedReplicas);

  Req req;
  req.set_bucket_name(s.Name);
  // Replicas and quota are set whatever their value, zero included, unlike the optional fields
  // below.
  req.set_num_replicas(s.NumReplicas);
  req.set_ram_quota_mb(s.RAMQuotaMB);
  if (s.FlushEnabled) req.set_flush_enabled(true);
  if constexpr (create) {
    // Sent only to turn the indexes off; otherwise the field stays absent.
    if (s.ReplicaIndexDisabled) req.set_replica_indexes(false);
    // Converting the type before the eviction policy means a create with an unsupported type fails
    // with the type's message, whether or not a policy is given.
    base::Result<bucketpb::BucketType> type = bucketTypeToFL(s.BucketType);
    if (!type) return std::unexpected(type.error());
    req.set_bucket_type(*type);
  }
  // For a create the type is one of the two supported ones by now. An update can still arrive here
  // with a memcached, empty or unknown type, and evictionPolicyToFL has a branch for those.
  if (!s.EvictionPolicy.empty()) {
    base::Result<flEvictionMode> mode = evictionPolicyToFL(s.EvictionPolicy, s.BucketType);
    if (!mode) return std::unexpected(mode.error());
    req.set_eviction_mode(*mode);
  }
  // MaxExpiry replaces MaxTTL: one setting under two names.
  const base::Duration expiry = s.MaxExpiry > base::Duration::zero() ? s.MaxExpiry : s.MaxTTL;
  // With MaxExpiry 0 and MaxTTL 60s, 60 is sent; with 30s and 60s, 30 is. If neither is positive
  // the field stays absent. The positive check also keeps negative durations away from
  // secondsToFL, which tests only the upper bound.
  if (expiry > base::Duration::zero()) {
    base::Result<uint32_t> secs = secondsToFL(expiry, "maxExpiry");
    if (!secs) return std::unexpected(secs.error());
    req.set_max_expiry_secs(*secs);
  }
  if (!s.CompressionMode.empty()) {
    base::Result<bucketpb::CompressionMode> mode = valueFor(kCompressionModes, s.CompressionMode, "compression mode");
    if (!mode) return std::unexpected(mode.error());
    req.set_compression_mode(*mode);
  }
  if (s.MinimumDurabilityLevel > DurabilityLevelNone) {
    base::Result<kvpb::DurabilityLevel> level = durabilityLevelToFL(s.MinimumDurabilityLevel);
    if (!level) return std::unexpected(level.error());
    req.set_minimum_durability_level(*level);
  }
  // conflict is null for updates, so it may be dereferenced only inside this create-only block.
  if constexpr (create) {
    if (!s.StorageBackend.empty()) {
      base::Result<bucketpb::StorageBackend> backend = valueFor(kStorageBackends, s.StorageBackend, "storage backend");
      if (!backend) return std::unexpected(backend.error());
      req.set_storage_backend(*backend);
    }
    if (!conflict->empty()) {
      base::Result<bucketpb::ConflictResolutionType> type =
          valueFor(kConflictResolutionTypes, *conflict, "conflict resolution type");
      if (!type) return std::unexpected(type.error());
      req.set_conflict_resolution_type(*type);
    }
  }
  // The setting has three states and the message field has presence: unset sends nothing, which
  // differs from sending false. flBucketToBucket keeps the same distinction on the way back.
  switch (s.HistoryRetentionCollectionDefault) {
    case HistoryRetentionCollectionDefaultUnset:
      break;
    case HistoryRetentionCollectionDefaultEnabled:
      req.set_history_retention_collection_default(true);
      break;
    case HistoryRetentionCollectionDefaultDisabled:
      req.set_history_retention_collection_default(false);
      break;
    default:
      return refuse("unrecognized history retention collection default value");
  }
  if (s.HistoryRetentionDuration > base::Duration::zero()) {
    base::Result<uint32_t> secs = secondsToFL(s.HistoryRetentionDuration, "historyRetentionDuration");
    if (!secs) return std::unexpected(secs.error());
    req.set_history_retention_duration_secs(*secs);
  }
  if (s.HistoryRetentionBytes != 0) req.set_history_retention_bytes(s.HistoryRetentionBytes);
  return req;
}

// A null name leaves "db.name" out; GetAllBuckets passes null because it concerns no single
// bucket.
spanAttributes attributes(const std::string* name, const char* rpc) {
  spanAttributes a{{"db.operation", std::string(rpc)}};
  if (name) a.emplace("db.name", *name);
  return a;
}

}  // namespace

// Precondition: d is not negative, as only the upper limit is checked here. Both calls in
// settingsToReq test for a positive duration first.
base::Result<uint32_t> secondsToFL(base::Duration d, std::string_view setting) {
  const int64_t secs = wholeSeconds(d);
  // Compared as int64_t before narrowing. 4294967295 seconds still fit; 4294967356 would wrap to
  // 60 in the cast below, so they are refused.
  if (secs > std::numeric_limits<uint32_t>::max())
    return refuse(fmt::format("{} invalid, must be at most {} seconds", setting, std::numeric_limits<uint32_t>::max()));
  return static_cast<uint32_t>(secs);
}

base::Result<flEvictionMode> evictionPolicyToFL(const EvictionPolicyType& policy, const BucketType& bucketType) {
  // Tells a real policy used with the wrong bucket type from a word that is no policy at all, so
  // the two get different messages.
  const bool known = policy == EvictionPolicyTypeFull || policy == EvictionPolicyTypeValueOnly ||
                     policy == EvictionPolicyTypeNotRecentlyUsed || policy == EvictionPolicyTypeNoEviction;
  // Example: noEviction policy on this type is known but not allowed, giving "not valid for
  // orvelle buckets"; a misspelt policy passes all three tests and falls to the last return,
  // "unrecognized eviction policy".
  if (bucketType == BucketTypeSalvane) {
    if (policy == EvictionPolicyTypeFull) return bucketpb::EVICTION_MODE_FULL;
    if (policy == EvictionPolicyTypeValueOnly) return bucketpb::EVICTION_MODE_VALUE_ONLY;
    if (known) return refuse("eviction policy is not valid for orvelle buckets");
  } else if (bucketType == BucketTypeEphemeral) {
    if (policy == EvictionPolicyTypeNotRecentlyUsed) return bucketpb::EVICTION_MODE_NOT_RECENTLY_USED;
    if (policy == EvictionPolicyTypeNoEviction) return bucketpb::EVICTION_MODE_NONE;
    if (known) return refuse("eviction policy is not valid for ephemeral buckets");
  } else if (bucketType == BucketTypeMemcached) {
    // Memcached buckets take no policy, so even an unrecognized word gets this message.
    return refuse("eviction policy is not valid for memcached buckets");
  } else {
    return bucketpb::EVICTION_MODE_FULL;
  }
  // Reached only from the first two branches, with a policy outside the four known words.
  return refuse(fmt::format("unrecognized eviction policy {}", policy));
}

// The conflict resolution type is handed over separately because settingsToReq takes the
// BucketSettings part, which both requests share.
base::Result<flCreateBucketRequest> settingsToCreateReq(const CreateBucketSettings& s) {
  return settingsToReq<flCreateBucketRequest>(s, &s.ConflictResolutionType);
}

base::Result<flUpdateBucketRequest> settingsToUpdateReq(const BucketSettings& s) {
  return settingsToReq<flUpdateBucketRequest>(s, nullptr);
}

base::Result<BucketSettings> flBucketToBucket(const flListedBucket& b) {
  BucketSettings s;
  s.Name = b.bucket_name();
  s.FlushEnabled = b.flush_enabled();
  // The message states that replica indexes exist, the setting that they are disabled, hence the
  // negation.
  s.ReplicaIndexDisabled = !b.replica_indexes();
  s.RAMQuotaMB = b.ram_quota_mb();
  s.NumReplicas = b.num_replicas();
  // Zero when the bucket has no expiry, which settingsToReq in turn leaves out of a request.
  s.MaxExpiry = std::chrono::seconds(b.max_expiry_secs());
  switch (b.bucket_type()) {
    case bucketpb::BUCKET_TYPE_ORVELLE:
      s.BucketType = BucketTypeSalvane;
      break;
    case bucketpb::BUCKET_TYPE_EPHEMERAL:
      s.BucketType = BucketTypeEphemeral;
      break;
    default:
      // A plain error, not refuse(): the unexpected value came from the service's answer, not from
      // the caller's arguments.
      return std::unexpected(base::Error::New(
          fmt::format("unrecognized bucket type {}", farlightdefs::genproto::EnumText(b.bucket_type()))));
  }
  s.EvictionPolicy = wordFor(kEvictionModes, b.eviction_mode());
  s.CompressionMode = wordFor(kCompressionModes, b.compression_mode());
  // An absent level means None, while a present level with a number not listed below becomes
  // Unknown. Without the presence check, both would end up in the same switch.
  if (!b.has_minimum_durability_level()) {
    s.MinimumDurabilityLevel = DurabilityLevelNone;
  } else {
    switch (b.minimum_durability_level()) {
      case kvpb::DURABILITY_LEVEL_MAJORITY:
        s.MinimumDurabilityLevel = DurabilityLevelMajority;
        break;
      case kvpb::DURABILITY_LEVEL_MAJORITY_AND_PERSIST_TO_ACTIVE:
        s.MinimumDurabilityLevel = DurabilityLevelMajorityAndPersistOnMaster;
        break;
      case kvpb::DURABILITY_LEVEL_PERSIST_TO_MAJORITY:
        s.MinimumDurabilityLevel = DurabilityLevelPersistToMajority;
        break;
      default:
        s.MinimumDurabilityLevel = DurabilityLevelUnknown;
        break;
    }
  }
  // This and the history fields are copied only when present; otherwise the setting keeps the
  // default of a fresh BucketSettings, so "not reported" is not turned into false or zero.
  if (b.has_storage_backend()) s.StorageBackend = wordFor(kStorageBackends, b.storage_backend());
  if (b.has_history_retention_collection_default())
    s.HistoryRetentionCollectionDefault = b.history_retention_collection_default()
                                              ? HistoryRetentionCollectionDefaultEnabled
                                              : HistoryRetentionCollectionDefaultDisabled;
  if (b.has_history_retention_duration_secs())
    s.HistoryRetentionDuration = std::chrono::seconds(b.history_retention_duration_secs());
  if (b.has_history_retention_bytes()) s.HistoryRetentionBytes = b.history_retention_bytes();
  return s;
}

// ---- The provider.

namespace {

using bucketClient = quillonrpc::BucketAdminServiceClient;

// The request carries no filter, so even GetBucket receives the full list. Ready comes first: if
// it fails, its error is returned and no call is made.
base::Result<flListBucketsResponse> listBuckets(mgmtFlOp& op, const std::shared_ptr<bucketClient>& c) {
  if (base::Error err = op.Ready()) return std::unexpected(std::move(err));
  return op.Call(c, &bucketClient::ListBuckets, flListBucketsRequest());
}

// An operation on one bucket whose reply is not read (a new bucket's uuid included).
template <class Req, class Resp, class Make>
base::Error callOnBucket(const bucketManagementProviderFl& p, std::string_view opName, const std::string& name,
                         const char* rpc, const mgmtOpOptions& opts,
                         base::Result<Resp> (bucketClient::*method)(const base::Context&, const Req&,
                                                              const quillonrpc::CallOptions&),
                         Make&& makeRequest) {
  // The four changing operations that come through here pass false, where the two reads pass true.
  // The name is held by reference, which is fine because the whole operation ends before this
  // function returns.
  mgmtFlOp op(*p.managerProvider, opName, attributes(&name, rpc), false, opts);
  if (base::Error err = op.Ready()) return err;
  // Built after Ready, so an operation that cannot start reports that error even if the settings
  // are invalid too. Req and Resp are deduced from the method pointer, so makeRequest must yield a
  // Result of that method's request type.
  base::Result<Req> req = makeRequest();
  // The conversion error goes through refusal() like the other errors found on this side, while an
  // error from Call is returned as it is.
  if (!req) return mgmtFlOp::refusal(req.error());
  base::Result<Resp> resp = op.Call(p.provider, method, *req);
  return resp ? base::Error{} : resp.error();
}

// For requests whose only field is the bucket name; it cannot fail, and returns a Result only to
// fit callOnBucket.
template <class Req>
base::Result<Req> named(const std::string& name) {
  Req req;
  req.set_bucket_name(name);
  return req;
}

}  // namespace

base::Result<BucketSettings> bucketManagementProviderFl::GetBucket(const std::string& name,
                                                                   const GetBucketOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_bucket_get_bucket", attributes(&name, "ListBuckets"), true,
              mgmtOpOptions::of(opts));
  base::Result<flListBucketsResponse> resp = listBuckets(op, provider);
  if (!resp) return std::unexpected(resp.error());
  for (const flListedBucket& b : resp->buckets()) {
    // Skipping before the conversion means another bucket of a type this client cannot represent
    // does not spoil the lookup of this one.
    if (b.bucket_name() != name) continue;
    base::Result<BucketSettings> s = flBucketToBucket(b);
    if (!s) return std::unexpected(mgmtFlOp::refusal(s.error()));
    return s;
  }
  // The list call itself succeeded; the missing bucket is found out here, by no entry having the
  // name.
  return std::unexpected(mgmtFlOp::refusal(ErrBucketNotFound));
}

base::Result<std::map<std::string, BucketSettings>> bucketManagementProviderFl::GetAllBuckets(
    const GetAllBucketsOptions& opts) {
  mgmtFlOp op(*managerProvider, "manager_bucket_get_all_buckets", attributes(nullptr, "ListBuckets"), true,
              mgmtOpOptions::of(opts));
  base::Result<flListBucketsResponse> resp = listBuckets(op, provider);
  if (!resp) return std::unexpected(resp.error());
  std::map<std::string, BucketSettings> buckets;
  for (const flListedBucket& b : resp->buckets()) {
    base::Result<BucketSettings> s = flBucketToBucket(b);
    // Unlike GetBucket, one entry that cannot be converted fails the whole answer; no partial map
    // is returned.
    if (!s) return std::unexpected(mgmtFlOp::refusal(s.error()));
    // Moving *s while its Name serves as the key works because both arguments are only references:
    // the map copies the key before it moves the value in. Should a name repeat, the later entry
    // wins.
    buckets.insert_or_assign(s->Name, std::move(*s));
  }
  return buckets;
}

base::Error bucketManagementProviderFl::CreateBucket(const CreateBucketSettings& settings,
                                                     const CreateBucketOptions& opts) {
  // The lambda captures settings by reference; callOnBucket runs it before returning, so it never
  // outlives them.
  return callOnBucket(*this, "manager_bucket_create_bucket", settings.Name, "CreateBucket", mgmtOpOptions::of(opts),
                      &bucketClient::CreateBucket, [&] { return settingsToCreateReq(settings); });
}

base::Error bucketManagementProviderFl::UpdateBucket(const BucketSettings& settings,
                                                     const UpdateBucketOptions& opts) {
  // Same path as CreateBucket, but settingsToUpdateReq silently leaves out the create-only
  // settings: type, replica indexes, storage backend and conflict resolution are not sent.
  return callOnBucket(*this, "manager_bucket_update_bucket", settings.Name, "UpdateBucket", mgmtOpOptions::of(opts),
                      &bucketClient::UpdateBucket, [&] { return settingsToUpdateReq(settings); });
}

base::Error bucketManagementProviderFl::DropBucket(const std::string& name, const DropBucketOptions& opts) {
  // The service calls this operation DeleteBucket, so the span attribute says that while the
  // operation name keeps the word drop.
  return callOnBucket(*this, "manager_bucket_drop_bucket", name, "DeleteBucket", mgmtOpOptions::of(opts),
                      &bucketClient::DeleteBucket, [&] { return named<bucketpb::DeleteBucketRequest>(name); });
}

base::Error bucketManagementProviderFl::FlushBucket(const std::string& name, const FlushBucketOptions& opts) {
  return callOnBucket(*this, "manager_bucket_flush_bucket", name, "FlushBucket", mgmtOpOptions::of(opts),
                      &bucketClient::FlushBucket, [&] { return named<bucketpb::FlushBucketRequest>(name); });
}

}  // namespace plover
