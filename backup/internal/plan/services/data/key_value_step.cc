/*
 * Moves one bucket's documents from a source to a sink. keyValue::Execute hands over to Transfer,
 * which collects the sink's callbacks, the vBucket ranges still to stream and the collection-id
 * map, builds the filter chain on the callbacks and lets the source push into the head of that
 * chain. The keyValue record is both input and state: updateSinkManifest may replace its manifests
 * and mappings, so it has to run before constructCollectionFilter reads them. Attempts share the
 * bucket's statistics through the source's ClusterStats, and only a stream that succeeded marks
 * the record complete.
 */
#include "backup/internal/plan/services/data/key_value_step.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/plan/services/data/manifest_step.h"
#include "backup/internal/utils/plan.h"
#include "backup/internal/value/vbucket.h"
#include "base/json.h"
#include "plumelog/plumelog.h"

namespace backup::plan::services::data {

namespace {

// The collection-id map (not the filter of the chain, which has the same name here).
using IDMap = value::collections::CollectionFilter;
using value::collections::CollectionString;

// Covers a sink that reports success but hands out a null pointer, so that this case fails with
// its own text instead of a null dereference.
const base::Error ErrNoCallbacks = base::Error::New("the sink has no document callbacks");


base::Result<value::ScopePtr> ScopeFrom(const ManifestPtr& m, std::string_view name, std::string_view which) {
  auto scope = ManifestOrEmpty(m).GetScopeByName(name);
  if (!scope) return std::unexpected(base::Errorf("failed to get scope '{}' from the {} manifest: {}", name, which,
                                                  scope.error()));
  return scope;
}

// The lookup goes by scope id, so the scope must come from the same manifest m: the same id can
// belong to another scope in the other manifest. The argument which only fills the error text.
base::Result<value::CollectionPtr> CollectionFrom(const ManifestPtr& m, const value::Scope& scope,
                                                  std::string_view name, std::string_view which) {
  auto collection = ManifestOrEmpty(m).GetCollectionByName(scope.id, name);
  if (!collection)
    return std::unexpected(base::Errorf("failed to get collection '{}.{}' from the {} manifest: {}", scope.name, name,
                                        which, collection.error()));
  return collection;
}

// Records the scope the mapping writes into: the source's own scope, or the sink's when remapping.
// The source scope is looked up in both cases, so a mapping from a scope that does not exist fails
// even if its target does.
base::Error addScopeMapping(const keyValue& kv, value::Manifest& conflicts, const value::CollectionMapping& mapping) {
  auto scope = ScopeFrom(kv.source_manifest, mapping.source.scope, "source");
  if (!scope) return scope.error();
  if (mapping.remapping) {
    scope = ScopeFrom(kv.sink_manifest, mapping.sink.scope, "sink");
    if (!scope) return scope.error();
  }
  addScopeToConflictManifest(conflicts, **scope);
  return {};
}

base::Error addCollectionMapping(const keyValue& kv, IDMap& filter, value::Manifest& conflicts,
                                 const value::CollectionMapping& mapping) {
  auto scope = ScopeFrom(kv.source_manifest, mapping.source.scope, "source");
  if (!scope) return scope.error();
  // The error names the mapping's scope, which is the scope found.
  auto collection = CollectionFrom(kv.source_manifest, **scope, mapping.source.collection, "source");
  if (!collection) return collection.error();
  // Saved before collection is pointed at the target's record below, because the map is keyed by
  // the source id. With c as 8 in the source and 9 in the target, a remapping gives 8 -> 9, and
  // without remapping the entry is 8 -> 8.
  const uint32_t source_id = (*collection)->id;
  if (mapping.remapping) {
    scope = ScopeFrom(kv.sink_manifest, mapping.sink.scope, "sink");
    if (!scope) return scope.error();
    collection = CollectionFrom(kv.sink_manifest, **scope, mapping.sink.collection, "sink");
    if (!collection) return collection.error();
  }
  // Assignment through the index lets a later mapping of the same source collection replace the
  // earlier target id.
  filter[source_id] = (*collection)->id;
  addCollectionToConflictManifest(conflicts, **scope, **collection);
  return {};
}

ManifestPtr DefaultOnlyManifest() { return std::make_shared<value::Manifest>(value::NewManifest()); }

// Streams the bucket through the filter chain. The sink's callbacks and the chain in front of them
// are this function's alone: both are released when it returns, whichever way, so that the
// cluster's writers stop also after a failed stream (the source closes the callbacks only after a
// stream that succeeded).
base::Error Transfer(keyValue& kv, Source& source, Sink& sink) {
  auto got = sink.GetDataCallbacks(kv.sink_bucket, kv.sink_uuid);
  if (!got) return base::Errorf("failed to get sink data callbacks: {}", got.error());
  // Declared before the pipeline, which is built on a reference to it: locals are destroyed in
  // reverse order, so the chain goes before the callbacks it points at.
  const CallbacksPtr callbacks = std::move(*got);
  if (!callbacks) return base::Errorf("failed to get sink data callbacks: {}", ErrNoCallbacks);

  auto ranges = getSinkDataRanges(kv, source, sink);
  if (!ranges) return base::Errorf("failed to get data ranges: {}", ranges.error());
  // Has to come before source.Data, which is given the record's manifests: this call may replace
  // both of them.
  auto filter = getCollectionFilter(kv, sink);
  if (!filter) return base::Errorf("failed to get collection filter: {}", filter.error());

  // Registered once per process: a retried run gets the first run's statistics and hook back.
  std::shared_ptr<value::BucketStats> stats;
  if (std::shared_ptr<value::ClusterStats> cluster = source.Stats()) {
    value::BucketStatsOptions options;
    options.data_ranges = *ranges;
    // The statistics outlive this call, so the hook copies the bucket name and uuid, but it keeps
    // a plain pointer to the sink, which must live as long as the statistics can report progress.
    // Progress is saved under the same bucket and uuid that RetrieveDataRanges reads.
    options.hooks.persist_vb_data_range = [target = &sink, bucket = kv.source_bucket, uuid = kv.source_uuid](
                                              uint16_t vb, const value::DataRange& range) {
      return target->PersistVBDataRange(bucket, uuid, vb, range);
    };
    stats = cluster->AddBucket(kv.source_bucket, kv.sink_bucket, std::move(options));
  }
  if (stats) callbacks->SetBucketStats(stats);

  // Raw pointers, owned by the record; a filter that is not configured is passed as null.
  const ConfiguredFilters configured{kv.compression_filter.get(), kv.ttl_filter.get(), kv.regex_filter.get(),
                                     kv.tombstone_filter.get(), kv.expired_filter.get()};
  // Null means that the record has no mappings. A record with scope mappings alone still yields a
  // non-null pointer, to an empty map.
  const IDMap* collection_filter = *filter ? &**filter : nullptr;
  const Pipeline pipeline = ConstructPipeline(*callbacks, stats, collection_filter, configured);
  if (base::Error err = source.Data(kv.source_bucket, kv.source_uuid, kv.source_manifest, kv.sink_manifest,
                                    collection_filter, *ranges, pipeline.Head()))
    return base::Errorf("failed to transfer key value data: {}", err);
  return {};
}

}  // namespace

base::Result<value::DataRanges> getSinkDataRanges(const keyValue& kv, Source& source, Sink& sink) {
  std::shared_ptr<value::BucketStats> existing;
  if (std::shared_ptr<value::ClusterStats> cluster = source.Stats()) {
    const auto buckets = cluster->Buckets();
    if (auto it = buckets.find(kv.source_bucket); it != buckets.end()) existing = it->second;
  }

  auto ranges = sink.RetrieveDataRanges(kv.source_bucket, kv.source_uuid);
  if (!ranges) return std::unexpected(base::Errorf("failed to retrieve data ranges: {}", ranges.error()));
  // Without earlier statistics there is nothing to skip, and all saved ranges are streamed.
  if (!existing) return ranges;

  for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb) {
    value::VBucketStats* vb_stats = existing->VBucket(vb);
    if (!ranges->Get(vb) || !vb_stats) continue;
    const bool was_complete = vb_stats->complete.Load();
    const bool errored = vb_stats->errored.Load();
    // Setting a range to null takes the vBucket out of this attempt. With ranges for 0 to 1023 and
    // 0 to 511 complete without errors, 512 to 1023 remain. Every other combination of the two
    // flags keeps the range.
    if (was_complete && !errored) {
      plumelog::Log("(Plan) (Data) ({}) (vb {}) Skipping transfer, vBucket is already complete", kv.source_bucket, vb);
      (void)ranges->Set(vb, nullptr);
      continue;
    }
    if (was_complete)
      plumelog::Log("(Plan) (Data) ({}) (vb {}) vBucket completed with errors, transferring it again",
                    kv.source_bucket, vb);
    // The new stream decides both again; the cluster's callbacks refuse to mark a vBucket complete twice.
    vb_stats->complete.Store(false);
    // If this stayed set, a clean second stream would still count as errored and the vBucket would
    // be sent once more on the next attempt.
    vb_stats->errored.Store(false);
  }
  return ranges;
}

base::Error updateSinkManifest(keyValue& kv, Sink& sink) {
  auto got = sink.GetCollectionManifest(kv.sink_bucket, "");
  if (!got) {
    // Only ErrUnsupported means a target without collections; any other error ends the step, since
    // the ids could not be checked against a current manifest.
    if (!base::Is(got.error(), value::ErrUnsupported))
      return base::Errorf("failed to get updated collection manifest: {}", got.error());
    if (kv.collection_mappings.empty()) return {};
    plumelog::Warnf(
        "(Plan) (Data) Target cluster is collection unaware, only restoring the '_default._default' collection");
    // Manifests and mappings are replaced together, because the new mapping is resolved by name in
    // the new source manifest. The result is the map 0 -> 0. The record itself changes, so later
    // attempts see the default mapping too.
    kv.source_manifest = DefaultOnlyManifest();
    kv.sink_manifest = DefaultOnlyManifest();
    const std::string d(value::collections::DefaultName);
    kv.collection_mappings = {std::make_shared<value::CollectionMapping>(
        value::CollectionMapping{{kv.source_bucket, d, d}, {kv.sink_bucket, d, d}, false})};
    return {};
  }
  // Moves forward only: with 3 in the record, a fetched manifest with id 5 is taken over, while
  // one with id 3 or lower, or a null one, leaves the record's pointer as it is.
  if (*got && ManifestOrEmpty(kv.sink_manifest).id < (*got)->id) kv.sink_manifest = *got;
  return {};
}

base::Result<std::pair<IDMap, value::Manifest>> constructCollectionFilter(const keyValue& kv) {
  IDMap filter;
  value::Manifest conflicts = value::NewManifest();
  for (const auto& mapping : kv.collection_mappings) {
    if (!mapping) continue;
    base::Error err;
    // The source side alone decides the level. Scope mappings feed just the conflict manifest and
    // collection mappings feed both results, so mapping scope s (8) and its collection c (8) gives
    // the single entry 8 -> 8.
    switch (mapping->source.Level()) {
      case value::collections::ScopeLevel:
        err = addScopeMapping(kv, conflicts, *mapping);
        break;
      case value::collections::CollectionLevel:
        err = addCollectionMapping(kv, filter, conflicts, *mapping);
        break;
      default:
        break;
    }
    if (err) return std::unexpected(base::Errorf("failed to add collection mapping: {}", err));
  }
  return std::pair{std::move(filter), std::move(conflicts)};
}

base::Result<std::optional<IDMap>> getCollectionFilter(keyValue& kv, Sink& sink) {
  if (base::Error err = updateSinkManifest(kv, sink))
    return std::unexpected(base::Errorf("failed to update sink manifest: {}", err));
  // The stored form leaves an empty list out, so an empty list and no list read the same.
  if (kv.collection_mappings.empty()) return std::nullopt;
  auto built = constructCollectionFilter(kv);
  if (!built) return std::unexpected(base::Errorf("failed to construct collection filter: {}", built.error()));
  auto& [filter, conflicts] = *built;
  // The conflict manifest takes the place of the source manifest, which is what lets a remapping
  // pass. If c is 8 in the source and 9 in the target, a remapped c is recorded as 9 and agrees
  // with the target; without remapping it is recorded as 8 and clashes.
  if (kv.check_conflicts) {
    if (base::Error err =
            checkForConflicts(kv.collection_mappings, conflicts, ManifestOrEmpty(kv.sink_manifest), checkForIDNameConflicts))
      return std::unexpected(err);
  }
  return std::optional<IDMap>(std::move(filter));
}

void addScopeToConflictManifest(value::Manifest& m, const value::Scope& scope) {
  if (m.scopes.contains(scope.id)) return;
  m.scopes.emplace(scope.id, std::make_shared<value::Scope>(value::Scope{scope.id, scope.name, {}}));
}

void addCollectionToConflictManifest(value::Manifest& m, const value::Scope& scope,
                                     const value::Collection& collection) {
  // The at() below needs the scope's entry to exist. An entry already there is kept with the
  // collections added to it so far.
  addScopeToConflictManifest(m, scope);
  if (m.collections.contains(collection.id)) return;
  auto record = std::make_shared<value::Collection>(
      value::Collection{collection.id, collection.name, std::nullopt, collection.max_ttl, scope.id, false});
  // The scope and the index share one record, so the pointer is copied here and moved only at its
  // last use.
  m.scopes.at(scope.id)->collections.emplace(collection.id, record);
  m.collections.emplace(collection.id, std::move(record));
}

base::Error checkForIDNameConflicts(const CollectionString& cs, const value::Manifest& source,
                                    const value::Manifest& sink) {
  auto scope = source.GetScopeByName(cs.scope);
  if (!scope) return {};
  // A clash comes back as the error side of the result, so a result that tests false is the
  // conflict. Names that the conflict manifest lacks count as no conflict here.
  if (auto conflict = sink.ScopeConflicts(*scope); !conflict) return conflict.error();
  if (cs.Level() != value::collections::CollectionLevel) return {};
  auto collection = source.GetCollectionByName((*scope)->id, cs.collection);
  if (!collection) return {};
  if (auto conflict = sink.CollectionConflicts(*scope, *collection); !conflict) return conflict.error();
  return {};
}

std::string formatBucketStats(const value::ClusterStats* stats, const std::string& bucket) {
  if (!stats) return {};
  const auto buckets = stats->Buckets();
  auto it = buckets.find(bucket);
  if (it == buckets.end() || !it->second) return {};
  auto json = base::Marshal(*it->second);
  // The text is only for the log and the documents have already been transferred, so a failure
  // here warns and does not fail the step.
  if (!json) {
    plumelog::Warnf("(Plan) (Data) (Key Value) Failed to marshal bucket stats");
    return {};
  }
  return std::move(*json);
}

base::Error keyValue::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  // A finished record touches neither source nor sink and is not persisted again, which makes
  // repeated calls harmless.
  if (complete) return {};
  const std::string description = utils::FormatBucketDescription(source_bucket, sink_bucket);
  utils::LogPlanOperationStart("(Plan) (Data) Transferring new key value data {}", description);
  if (base::Error err = Transfer(*this, source, sink)) return err;

  const std::shared_ptr<value::ClusterStats> stats = source.Stats();
  utils::LogPlanKVOperationComplete("(Plan) (Data) Successfully transferred key value data {}",
                                    formatBucketStats(stats.get(), source_bucket), description);
  // Set before persist runs, so that the state being saved can already show the step as done. An
  // empty persist function is allowed and counts as success.
  complete = true;
  return persist ? persist() : base::Error{};
}

value::PlanStats keyValue::Stats() const {
  return StepStats("Transferring key value data {}", source_bucket, sink_bucket, complete.Load(), true);
}

}  // namespace backup::plan::services::data
