/*
 * Builds the steps that move one source bucket to its target and runs them as a resumable
 * sequence. NewBucket first narrows the mapping's collection list, then turns each configuration
 * switch into a step or leaves its pointer null, so the later phases need no configuration at all.
 * Execute walks those pointers in run order and hands each step the source, the sink and the
 * persist callback. A failing step ends the walk at once, and progress lives in the steps
 * themselves, so calling Execute again continues the work. Stats visits the same pointers in a
 * slightly different order.
 */
#include "backup/internal/plan/cluster/bucket/bucket.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/plan/step/step.h"

namespace backup::plan::cluster::bucket {

namespace {

using plan::step::AddStats;
using plan::step::WithNames;

// Whether the manifest (none: no tombstones) has a tombstone under id with this name.
template <class Map>
bool Tombstoned(const Map& tombstones, uint32_t id, std::string_view name) {
  // Both id and name have to match: a tombstone {8, "old"} does not count against a source scope
  // {8, "s"}. A null entry counts as no tombstone.
  auto it = tombstones.find(id);
  return it != tombstones.end() && it->second && it->second->name == name;
}

// A present, incomplete step is run through run; its failure reads "<context>: <cause>", where
// context's "{}" (if any) is the node's name.
template <class Step, class Run>
base::Error RunWrapped(const std::shared_ptr<Step>& step, std::string_view context, std::string_view name, Run&& run) {
  // Only presence is tested here. A completed step is still called and must return by itself
  // without work, which is what makes a second Execute harmless.
  if (!step) return {};
  // The context is formatted only on failure. It is a runtime string, hence fmt::runtime, and fmt
  // ignores the name argument when the text has no "{}". Wrapping keeps the cause, so base::Is
  // still finds it.
  if (base::Error err = std::forward<Run>(run)(*step)) return base::Wrap(fmt::format(fmt::runtime(context), name), err);
  return {};
}

}  // namespace

value::CollectionMappings filterCollectionMappings(const value::BackupConfig& config, value::TransferType transfer_type,
                                                   const value::BucketMapping& mapping) {
  value::CollectionMappings kept;
  const value::Manifest* source = mapping.source_manifest.get();
  const value::Manifest* sink = mapping.sink_manifest.get();
  for (const std::shared_ptr<value::CollectionMapping>& cm : mapping.collection_mappings) {
    // Without a source manifest nothing can be confirmed to exist, so the result is empty. An
    // empty scope marks a bucket-level mapping.
    if (!cm || !source || cm->source.scope.empty()) continue;
    const value::collections::CollectionString& cs = cm->source;
    if (!config.ShouldTransferData(cs, transfer_type)) continue;

    base::Result<value::ScopePtr> scope = source->GetScopeByName(cs.scope);
    if (!scope || !*scope) continue;
    // This test comes before the collection is looked at, so a scope dropped at the target also
    // removes the mappings of its collections. Without a sink manifest there is nothing to compare
    // with and the mapping stays.
    if (sink && Tombstoned(sink->scope_tombstones, (*scope)->id, (*scope)->name)) continue;

    if (!cs.collection.empty()) {
      base::Result<value::ScopePtr> by_id = source->GetScopeByID((*scope)->id);
      if (!by_id || !*by_id) continue;
      const value::CollectionMap& collections = (*by_id)->collections;
      // The collections are searched by name through the entries' values, because the mapping
      // knows only the name; the id needed for the tombstone test comes from the entry found.
      auto col = std::find_if(collections.begin(), collections.end(),
                              [&](const auto& entry) { return entry.second && entry.second->name == cs.collection; });
      if (col == collections.end()) continue;
      if (sink && Tombstoned(sink->collection_tombstones, col->second->id, col->second->name)) continue;
    }
    // The shared object itself is kept, not a copy, so a mark set on a mapping later is seen by
    // everyone holding the list.
    kept.push_back(cm);
  }
  return kept;
}

Bucket NewBucket(value::BucketMapping& mapping, const data::PlanOptions& options, const data::Filters& filters) {
  const value::BackupConfig& cfg = options.backup_config;
  const value::TransferType type = options.transfer_type;

  Bucket b;
  b.name = mapping.source_bucket;
  // This has to precede the steps below that read the mapping, otherwise they would be built for
  // collections that are not transferred.
  mapping.collection_mappings = filterCollectionMappings(cfg, type, mapping);
  // The data step may clear the mapping's list (an import); the object-store steps go by the
  // filtered one.
  const value::CollectionMappings filtered = mapping.collection_mappings;

  // The two steps exclude each other: with create_missing_buckets the target is created, otherwise
  // its existence is only checked. A transfer that asserts no bucket, such as a backup, gets
  // neither.
  if (type.ShouldAssertBucketExists()) {
    if (cfg.create_missing_buckets) {
      b.auto_create_bucket = std::make_shared<autoCreateBucket>();
      b.auto_create_bucket->source_bucket = mapping.source_bucket;
      b.auto_create_bucket->source_uuid = mapping.source_uuid;
      b.auto_create_bucket->sink_bucket = mapping.sink_bucket;
      b.auto_create_bucket->disable_hlv = cfg.disable_hlv;
    } else {
      b.check_bucket_exists = std::make_shared<checkBucketExists>();
      b.check_bucket_exists->bucket = mapping.sink_bucket;
      b.check_bucket_exists->transfer_is_restore = type == value::TransferTypeRestore;
    }
  }

  // Made for every transfer and configuration; disable_hlv is passed on to the step instead of
  // deciding whether it exists.
  b.check_bucket_supports_eccv = std::make_shared<checkBucketSupportsECCV>();
  b.check_bucket_supports_eccv->source_bucket = mapping.source_bucket;
  b.check_bucket_supports_eccv->sink_bucket = mapping.sink_bucket;
  b.check_bucket_supports_eccv->disable_hlv = cfg.disable_hlv;

  if (type.ShouldModifyCollections()) {
    if (cfg.auto_delete_collections) {
      b.auto_delete_collections = std::make_shared<autoDeleteCollections>();
      b.auto_delete_collections->bucket = mapping.sink_bucket;
      // The source's tombstones become the list of what to drop at the target. Without a source
      // manifest the step is still made, with both lists empty.
      if (mapping.source_manifest) {
        for (const auto& [id, scope] : mapping.source_manifest->scope_tombstones)
          b.auto_delete_collections->delete_scopes.push_back(scope);
        for (const auto& [id, collection] : mapping.source_manifest->collection_tombstones)
          b.auto_delete_collections->delete_collections.push_back(collection);
      }
    }
    // Building this step marks the mappings whose target has to be created (remapping). The marks
    // sit on the shared mapping objects, and the data step built next works with the same ones.
    if (cfg.create_missing_collections)
      b.auto_create_collections = std::make_shared<autoCreateCollections>(newAutoCreateCollections(
          mapping, cfg.disable_collection_ttl_modification, cfg.preserve_collection_settings));
  }

  b.data = std::make_shared<data::Data>(data::NewData(mapping, options, filters));

  if (!cfg.disable_bucket_config) {
    b.config = std::make_shared<config>();
    b.config->source_bucket = mapping.source_bucket;
    b.config->source_uuid = mapping.source_uuid;
    b.config->sink_bucket = mapping.sink_bucket;
    b.config->sink_uuid = mapping.sink_uuid;
  }

  // The direction decides which of the four are set: a backup gets complete, upload and clean-up,
  // a restore gets download and clean-up. Without an object store, without data or with an empty
  // filtered list all four stay null.
  objectStoreSteps object_store = newObjectStoreSteps(options, filtered, mapping.source_bucket);
  b.complete_multi_part_uploads = std::move(object_store.complete_multi_part_uploads);
  b.upload_threnn_indexes = std::move(object_store.upload_threnn_indexes);
  b.download_threnn_indexes = std::move(object_store.download_threnn_indexes);
  b.clean_up_threnn_indexes = std::move(object_store.clean_up_threnn_indexes);

  // The lists are cut down to this bucket and written without its name: an include of b.s.c
  // becomes "s.c", and a remap of b.s to b.r becomes "s:r". An entry for the whole bucket leaves
  // no text.
  value::CollectionsMetaData collections;
  collections.include_data = cfg.include_data.ToIncludeExcludeString(b.name, false);
  collections.exclude_data = cfg.exclude_data.ToIncludeExcludeString(b.name, false);
  collections.remap_data = options.collection_mappings.ToRemapString(b.name, false);

  if (!cfg.disable_bucket_analytics) {
    b.analytics = WithNames<analytics::BucketAnalytics>(mapping);
    b.analytics->collections = collections;
  }
  if (!cfg.disable_ft_indexes) {
    b.fts_indexes = WithNames<search::FTSIndexes>(mapping);
    b.fts_indexes->collections = collections;
  }
  // One step covers both views and GSI, so it is needed as long as either is enabled; the part
  // switched off is null inside it.
  if (!cfg.disable_views || !cfg.disable_gsi_indexes)
    b.index = std::make_shared<index::Index>(index::NewIndex(cfg, type, mapping, collections));
  if (!cfg.disable_bucket_query) {
    b.query = std::make_shared<query::BucketQuery>();
    b.query->source_bucket = mapping.source_bucket;
    b.query->sink_bucket = mapping.sink_bucket;
    b.query->sink_uuid = mapping.sink_uuid;
    b.query->collections = collections;
  }
  // Statements cannot be split by collection, so the bucket as a whole is tested. Excluding bucket
  // b removes these two steps, while the metadata steps above stay.
  if (cfg.ShouldTransferData({mapping.source_bucket, "", ""}, type)) {
    if (!cfg.disable_queries) b.execute_qerva_queries = WithNames<query::ExecuteQueries>(mapping);
    if (!cfg.disable_analytics_queries) b.execute_analytics_queries = WithNames<analytics::ExecuteQueries>(mapping);
  }
  return b;
}

base::Error Bucket::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  // Steps that take both ends, and those that take one.
  auto both = [&](auto& step) { return step.Execute(source, sink, persist); };
  // Generic lambdas let one wrapper serve unrelated step types that share only the shape of their
  // Execute call.
  auto to_sink = [&](auto& step) { return step.Execute(sink, persist); };

  // Creation comes first because the steps after it address the target bucket.
  if (base::Error err = RunWrapped(auto_create_bucket, "failed to automatically create bucket '{}'", name, both))
    return err;
  if (base::Error err = RunWrapped(check_bucket_exists, "failed to check if bucket '{}' exists", name, to_sink))
    return err;
  if (base::Error err =
          RunWrapped(check_bucket_supports_eccv, "failed to check if bucket '{}' supports HLV", name, both))
    return err;
  // Drops run before creations, and each of the two steps reads the target's manifest for itself,
  // so the creation step works from the state after the drops.
  if (base::Error err = RunWrapped(auto_delete_collections, "failed to automatically delete collections", name, to_sink))
    return err;
  if (base::Error err = RunWrapped(auto_create_collections, "failed to automatically create collections", name, both))
    return err;
  if (base::Error err = RunWrapped(config, "failed to transfer bucket config for bucket '{}'", name, both)) return err;
  if (base::Error err = RunWrapped(analytics, "failed to transfer Analytics for bucket '{}'", name, both)) return err;
  if (base::Error err = RunWrapped(fts_indexes, "failed to transfer full text indexes for bucket '{}'", name, both))
    return err;
  if (base::Error err = RunWrapped(index, "failed to transfer index definitions for bucket '{}'", name, both))
    return err;
  if (base::Error err = RunWrapped(query, "failed to transfer Query metadata for bucket '{}'", name, both)) return err;
  if (base::Error err =
          RunWrapped(execute_qerva_queries, "failed to execute QERVA queries for bucket '{}'", name, both))
    return err;
  if (base::Error err =
          RunWrapped(execute_analytics_queries, "failed to execute Analytics queries for bucket '{}'", name, both))
    return err;
  // The only step that talks to the source alone, so it gets its own lambda.
  if (base::Error err = RunWrapped(download_threnn_indexes, "failed to download storage indexes", name,
                                [&](downloadThrennIndexes& step) { return step.Execute(source, persist); }))
    return err;
  if (base::Error err = RunWrapped(data, "failed to transfer bucket data for bucket '{}'", name, both)) return err;
  if (base::Error err =
          RunWrapped(complete_multi_part_uploads, "failed to complete multipart uploads for bucket '{}'", name, to_sink))
    return err;
  if (base::Error err =
          RunWrapped(upload_threnn_indexes, "failed to upload Threnn indexes for bucket '{}'", name, to_sink))
    return err;
  // Reached only when everything before it succeeded. After an earlier failure the clean-up is
  // left to the resumed run.
  return RunWrapped(clean_up_threnn_indexes, "failed to clean up Threnn indexes for bucket '{}'", name, to_sink);
}

// The order does not change the sums; it only decides whose description is shown. An absent step
// is passed as a null pointer.
value::PlanStats Bucket::Stats() const {
  value::PlanStats s;
  AddStats(auto_create_bucket.get(), s);
  AddStats(check_bucket_exists.get(), s);
  AddStats(check_bucket_supports_eccv.get(), s);
  AddStats(auto_delete_collections.get(), s);
  AddStats(auto_create_collections.get(), s);
  AddStats(config.get(), s);
  AddStats(analytics.get(), s);
  AddStats(fts_indexes.get(), s);
  AddStats(index.get(), s);
  AddStats(execute_qerva_queries.get(), s);
  AddStats(execute_analytics_queries.get(), s);
  AddStats(query.get(), s);
  AddStats(download_threnn_indexes.get(), s);
  AddStats(data.get(), s);
  AddStats(complete_multi_part_uploads.get(), s);
  AddStats(upload_threnn_indexes.get(), s);
  AddStats(clean_up_threnn_indexes.get(), s);
  return s;
}

}  // namespace backup::plan::cluster::bucket
