/*
 * Plans and runs the two steps that shape a target bucket's scopes and collections: one creates or
 * edits them, the other drops those that have tombstones. The create operations are worked out
 * beforehand by comparing the manifests of a bucket mapping, which also marks remapped
 * collections. At run time both steps read the target's manifest, turn it into a bulk update,
 * apply their changes and send it back in one call. Creation repeats that cycle when the target's
 * manifest moved on in between; deletion returns the error. Both set complete before they call
 * persist, and a completed step does nothing when run again.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "backup/internal/plan/cluster/bucket/steps.h"
#include "backup/internal/plan/services/data/manifest_step.h"
#include "backup/internal/utils/plan.h"
#include "plumelog/plumelog.h"
#include "toolshed/environment/variable/variable.h"

namespace backup::plan::cluster::bucket {

namespace {

namespace retry = toolshed::utils::retry;
using value::collections::CollectionString;

constexpr int defaultRetries = 3;
constexpr std::string_view kRetriesVariable = "OV_PLAN_AUTOCREATE_COLLECTIONS_OP_MAX_RETRIES";

// The collection of the scope named scope_name whose name is name; null when either is missing.
value::CollectionPtr FindCollection(const value::Manifest& m, std::string_view scope_name, std::string_view name) {
  auto scope = m.GetScopeByName(scope_name);
  if (!scope) return nullptr;
  // The lookup needs the scope's id because a collection name is unique only within its scope.
  auto collection = m.GetCollectionByName((*scope)->id, name);
  return collection ? *collection : nullptr;
}

// Whether a dropped collection may be dropped on the target: a name beginning with '_' marks a
// system collection, except the default collection itself.
bool SystemCollection(const value::Collection& c) { return c.System() && !c.Default(); }

// The target's manifest, or the reason it has none: nullopt when it does not know collections
// (ErrUnsupported, or no manifest given at all).
base::Result<std::optional<value::Manifest>> TargetManifest(data::Sink& sink, std::string_view bucket) {
  base::Result<data::ManifestPtr> got = sink.GetCollectionManifest(bucket, "");
  if (!got) {
    // Is finds ErrUnsupported inside a wrapping error too, so the sink may add its own text to it.
    if (base::Is(got.error(), value::ErrUnsupported)) return std::optional<value::Manifest>{};
    return std::unexpected(base::Errorf("failed to get sink collection manifest: {}", got.error()));
  }
  if (!*got) return std::optional<value::Manifest>{};
  // Copies the manifest, so callers own their value whatever becomes of the sink's pointer.
  return std::optional<value::Manifest>(**got);
}

}  // namespace

// Returns at most one scope and one collection operation for a mapping, and sets cm.remapping as a
// side effect. The target is looked up by its mapped names, so a renamed collection is compared
// with the one it will land in.
createOperation generateCreateOperation(const value::BucketMapping& mapping, value::CollectionMapping& cm,
                                        bool disable_ttl_modification, bool preserve_collection_settings) {
  const value::Manifest& source_manifest = data::ManifestOrEmpty(mapping.source_manifest);
  const value::Manifest& sink_manifest = data::ManifestOrEmpty(mapping.sink_manifest);
  const CollectionString& source = cm.source;
  const CollectionString& sink = cm.sink;

  auto sink_scope = sink_manifest.GetScopeByName(sink.scope);
  // Mapping s onto an absent scope "fresh" gives one createScope and no collection. The default
  // scope is never requested here; such a mapping falls through to the level check below and
  // yields nothing.
  if (!sink_scope && source.Level() == value::collections::ScopeLevel && sink.scope != value::DefaultScopeName) {
    cm.remapping = true;
    return {createScope{sink}, std::nullopt};
  }
  if (source.Level() != value::collections::CollectionLevel) return {};

  value::CollectionPtr target;
  if (sink_scope) {
    auto found = sink_manifest.GetCollectionByName((*sink_scope)->id, sink.collection);
    if (found) target = *found;
  }
  const value::CollectionPtr from = FindCollection(source_manifest, source.scope, source.collection);

  // Comes after the target lookup on purpose: preserving settings protects a collection that
  // exists, while a missing one must still be created.
  if (target && preserve_collection_settings) return {};
  // Nothing to do when the remaining differences may not be applied. With TTL 10 at the source, 20
  // at the target and equal history, this returns early only if TTL modification is disabled.
  if (from && target && from->history == target->history &&
      (from->max_ttl == target->max_ttl || disable_ttl_modification))
    return {};

  if (!from)
    plumelog::Warnf("(Plan) (Autocreate Collections) ({}) Found mapping for collection '{}' but it doesn't exist in "
                    "the source manifest, defaulting to zero value TTL",
                    mapping.source_bucket, source);
  // An absent target collection counts as a remapping even when source and target names are equal.
  if (!target) cm.remapping = true;

  createCollection op{sink, 0, std::nullopt};
  // Disabling TTL modification covers existing collections only; a new one takes the source's TTL.
  // For source TTL 100 with history and target TTL 50 without, the operation is {100, true}, or
  // {0, true} when TTL modification is disabled.
  if (from && (!target || (from->max_ttl != target->max_ttl && !disable_ttl_modification))) op.max_ttl = from->max_ttl;
  if (from && (!target || from->history != target->history)) op.history = from->history;

  if (sink_scope) return {std::nullopt, std::move(op)};
  // The scope is absent as well, so its creation goes along with the collection's.
  return {createScope{CollectionString{sink.bucket, sink.scope, ""}}, std::move(op)};
}

createOperations generateCreateOperations(value::BucketMapping& mapping, bool disable_ttl_modification,
                                          bool preserve_collection_settings) {
  createOperations ops;
  for (const auto& cm : mapping.collection_mappings) {
    // Null entries and system collections or scopes are passed over and keep their remapping mark
    // as it was; the default collection is let through although its name begins with '_'.
    if (!cm || (!cm->source.Default() && cm->source.System())) continue;
    createOperation op = generateCreateOperation(mapping, *cm, disable_ttl_modification, preserve_collection_settings);
    if (op.scope) {
      bool listed = false;
      // Mappings are compared with the unchanged sink manifest, so two collections bound for the
      // missing scope "new" both ask for it. Keeping the first request gives one createScope and
      // two createCollection entries.
      for (const createScope& s : ops.scopes) listed = listed || s.collection_string.scope == op.scope->collection_string.scope;
      if (!listed) ops.scopes.push_back(std::move(*op.scope));
    }
    if (op.collection) ops.collections.push_back(std::move(*op.collection));
  }
  return ops;
}

// Besides filling the step, this leaves remapping marks in the given mapping. A data step that
// should see them has to be built from that mapping afterwards.
autoCreateCollections newAutoCreateCollections(value::BucketMapping& mapping, bool disable_ttl_modification,
                                               bool preserve_collection_settings) {
  autoCreateCollections r;
  r.source_bucket = mapping.source_bucket;
  r.sink_bucket = mapping.sink_bucket;
  createOperations ops = generateCreateOperations(mapping, disable_ttl_modification, preserve_collection_settings);
  r.create_scopes = std::move(ops.scopes);
  r.create_collections = std::move(ops.collections);
  r.disable_ttl_modification = disable_ttl_modification;
  r.preserve_collection_settings = preserve_collection_settings;
  return r;
}

base::Error autoCreateCollections::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  // A resumed plan may call this again: a finished step contacts neither end and does not persist.
  if (complete) return {};
  const std::string bucket = utils::FormatBucketDescription(sink_bucket, "");
  utils::LogPlanOperationStart("(Plan) (Bucket) Automatically creating/editing scopes/collections {}", bucket);

  int retries = defaultRetries;
  // Clamps before narrowing, so a huge number saturates instead of wrapping: 3000000000 becomes
  // INT_MAX. A variable without a usable integer leaves the default in place.
  if (std::optional<int64_t> n = toolshed::environment::variable::GetInt(kRetriesVariable))
    retries = static_cast<int>(std::clamp<int64_t>(*n, INT_MIN, INT_MAX));

  retry::RetryerOptions<> options;
  options.algorithm = retry::AlgorithmLinear;
  options.max_retries = retries;  // the retryer reads 0 as its default of 3 and below 0 as no attempt
  options.min_delay = data::MinRetryDelay;
  options.max_delay = data::MaxRetryDelay;
  // Only a manifest that moved on since it was read is worth another attempt, as a new read can
  // cure it. Other errors end the step at once.
  options.should_retry = [](const retry::Context&, const std::monostate&, const base::Error& err) {
    return err && base::Is(err, services::data::ErrManifestUpdatedByThirdParty);
  };
  options.log = [](const retry::Context& ctx, const std::monostate&, const base::Error&) {
    plumelog::Warnf("(Plan) (Autocreate Collections) (Attempt {}) Sink manifest has been updated, will retry",
                    ctx.Attempt());
  };
  options.sleep = retry_sleep;
  const retry::Retryer<> retryer(std::move(options));
  if (base::Error err = retryer.Do([&](const retry::Context&) { return attempt(source, sink); }).err) return err;

  utils::LogPlanOperationComplete("(Plan) (Bucket) Successfully created/edited scopes/collections {}", bucket);
  // Also reached when the target does not know collections, since attempt reports success there.
  // The flag is set first so that persist sees the step as finished.
  complete = true;
  return persist();
}

base::Error autoCreateCollections::attempt(Source& source, Sink& sink) const {
  // The read belongs inside the attempt: the update is tied to the manifest it was built from, so
  // a retry with the old one would be refused again.
  base::Result<std::optional<value::Manifest>> target = TargetManifest(sink, sink_bucket);
  if (!target) return target.error();
  if (!*target) {
    plumelog::Warnf("(Plan) Target cluster is collection unaware, will not create any scopes/collections");
    return {};
  }

  // History settings travel only when both ends support history; the source is asked only when
  // the target does.
  base::Result<bool> history = sink.CheckBucketSupportsHistory(sink_bucket);
  // If the sink answers false, that answer stands and the source is not asked. An error from
  // either end lands in the same variable and is handled once below.
  if (history && *history) history = source.CheckBucketSupportsHistory(source_bucket);
  if (!history) return base::Errorf("could not check if we can transfer bucket history settings: {}", history.error());
  const bool with_history = *history;

  // Starts from what the target already holds, so the update carries its existing scopes and
  // collections along with the new ones.
  value::BulkUpdateManifest update = (*target)->ToBulkUpdateManifest(with_history, !disable_ttl_modification);
  for (const createScope& s : create_scopes) (void)update.CreateScope(s.collection_string.scope);  // there already: fine
  // Scopes go in first, because a collection whose scope is not in the update fails with "scope
  // not found".
  for (const createCollection& c : create_collections) {
    base::Result<void> set =
        update.CreateOrUpdateCollection(c.collection_string.scope, c.collection_string.collection, c.max_ttl,
                                        with_history ? c.history : std::nullopt);
    if (!set && !base::As<value::ErrAlreadyExists>(set.error()))
      return base::Errorf("failed to create collection in update manifest: {}", set.error());
  }

  if (base::Error err = sink.SetCollectionManifest(sink_bucket, update))
    return base::Errorf("failed to update scopes/collections: {}", err);
  return {};
}

value::PlanStats autoCreateCollections::Stats() const {
  return data::StepStats("Automatically creating scopes/collections {}", sink_bucket, "", complete.Load());
}

// Makes a single pass without retries. On an error complete stays false, so a later call starts
// over from a new read of the target.
base::Error autoDeleteCollections::Execute(Sink& sink, const PersistFunc& persist) {
  if (complete) return {};
  const std::string described = utils::FormatBucketDescription(bucket, "");
  utils::LogPlanOperationStart("(Plan) (Bucket) Processing collection tombstones {}", described);

  base::Result<std::optional<value::Manifest>> got = TargetManifest(sink, bucket);
  if (!got) return got.error();
  // Finishes here without the completion message, unlike the create step on such a target.
  if (!*got) {
    plumelog::Warnf("(Plan) Target cluster is collection unaware, will not delete any scopes/collections");
    complete = true;
    return persist();
  }
  const value::Manifest& target = **got;

  // Both flags are off: the update carries neither history settings nor TTLs for the collections
  // that stay.
  value::BulkUpdateManifest update = target.ToBulkUpdateManifest(false, false);
  std::set<std::string, std::less<>> dropped_scopes;
  for (const value::ScopePtr& tombstone : delete_scopes) {
    if (!tombstone) continue;
    auto live = target.GetScopeByID(tombstone->id);
    // Id and name must both match. If id 14 now belongs to "renamed", a tombstone for 14 "other"
    // is ignored, so a scope that reused the id or name survives.
    if (!live || (*live)->name != tombstone->name || (*live)->System()) continue;
    plumelog::Log("(Plan) (Autodelete Collections) ({}) Detected a valid tombstone for scope '{}' with id {}", bucket,
                  tombstone->name, tombstone->id);
    if (base::Result<void> r = update.DeleteScope(tombstone->name); !r)
      return base::Errorf("failed delete scope in update manifest: {}", r.error());
    dropped_scopes.insert(tombstone->name);
  }

  // Runs after the scopes, since it relies on dropped_scopes being complete.
  for (const value::CollectionPtr& tombstone : delete_collections) {
    if (!tombstone) continue;
    auto live = target.GetCollectionByID(tombstone->id);
    if (!live || (*live)->name != tombstone->name || SystemCollection(**live)) continue;
    plumelog::Log("(Plan) (Autodelete Collections) ({}) Detected a valid tombstone for collection '{}' with id {}",
                  bucket, tombstone->name, tombstone->id);
    // Looks in the target as it was read, not in the update, so the owner is found even if its
    // scope was just dropped.
    auto scope = target.GetScopeByCollectionID(tombstone->id);
    if (!scope) return base::Errorf("failed to get sink scope: {}", scope.error());
    // A dropped scope took its collections with it.
    if (dropped_scopes.contains((*scope)->name)) continue;
    if (base::Result<void> r = update.DeleteCollection((*scope)->name, tombstone->name); !r)
      return base::Errorf("failed to delete scope in update manifest: {}", r.error());
  }

  if (base::Error err = sink.SetCollectionManifest(bucket, update))
    return base::Errorf("failed to update scopes/collections: {}", err);

  utils::LogPlanOperationComplete("(Plan) (Bucket) Successfully processed collection tombstones {}", described);
  complete = true;
  return persist();
}

value::PlanStats autoDeleteCollections::Stats() const {
  return data::StepStats("Processing collection tombstones {}", bucket, "", complete.Load());
}

}  // namespace backup::plan::cluster::bucket
