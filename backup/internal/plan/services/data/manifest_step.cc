#include "backup/internal/plan/services/data/manifest_step.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backup/internal/utils/plan.h"
#include "backup/internal/value/backup_config.h"
#include "plumelog/plumelog.h"

namespace backup::plan::services::data {

using value::collections::CollectionString;

const value::Manifest& ManifestOrEmpty(const ManifestPtr& m) {
  static const value::Manifest kEmpty{};
  return m ? *m : kEmpty;
}

base::Error checkForConflicts(const value::CollectionMappings& mappings, const value::Manifest& source,
                              const value::Manifest& sink, const MappingCheck& check) {
  for (const auto& mapping : mappings) {
    if (!mapping) continue;
    if (base::Error err = check(mapping->sink, source, sink))
      return base::Errorf("mapping not found from source to sink {}", err);
  }
  return {};
}

base::Error checkForMissingSystemCollections(const CollectionString& cs, const value::Manifest& /*source*/,
                                             const value::Manifest& sink) {
  if (cs.Default() || !cs.System()) return {};
  auto scope = sink.GetScopeByName(cs.scope);
  if (!scope) return NewMissingSystemCollectionError(cs);
  if (cs.Level() == value::collections::CollectionLevel && !sink.GetCollectionByName((*scope)->id, cs.collection))
    return NewMissingSystemCollectionError(cs);
  return {};
}

void logEditMappings(const CollectionString& cs, bool removed) {
  std::string prefix = "(Plan) (Data) ";
  switch (cs.Level()) {
    case value::collections::ScopeLevel:
      prefix += fmt::format("Scope '{}' ", cs);
      break;
    case value::collections::CollectionLevel:
      prefix += fmt::format("Collection '{}' ", cs);
      break;
    default:
      break;
  }
  if (removed)
    plumelog::Warnf("{}has been deleted, will not attempt to stream its data", prefix);
  else
    plumelog::Warnf("{}has been created, will attempt to stream its data", prefix);
}

void removeDeletedMappings(manifest& m, const value::Manifest& newer) {
  value::CollectionMappings kept;
  for (auto& mapping : m.collection_mappings) {
    if (!mapping) continue;
    const CollectionString& src = mapping->source;
    auto scope = newer.GetScopeByName(src.scope);
    const bool found = scope && (src.Level() != value::collections::CollectionLevel ||
                                 newer.GetCollectionByName((*scope)->id, src.collection));
    if (found) {
      kept.push_back(std::move(mapping));
    } else {
      logEditMappings(src, true);
    }
  }
  m.collection_mappings = std::move(kept);
}

void addMissingMappings(manifest& m, const value::Manifest& newer) {
  value::BackupConfig lists;
  lists.include_data = m.include_data;
  lists.exclude_data = m.exclude_data;
  const value::Manifest& old = ManifestOrEmpty(m.source_manifest);

  auto add = [&](CollectionString cs) {
    logEditMappings(cs, false);
    m.collection_mappings.push_back(std::make_shared<value::CollectionMapping>(value::CollectionMapping{cs, cs, false}));
  };
  for (const auto& [sid, scope] : newer.scopes) {
    auto known_scope = old.scopes.find(sid);
    if (known_scope == old.scopes.end() || known_scope->second->name != scope->name) {
      if (!lists.ShouldTransferData({m.source_bucket, scope->name, ""}, m.TransferType())) continue;
      add({m.source_bucket, scope->name, ""});
    }
    for (const auto& [cid, collection] : scope->collections) {
      auto known = old.collections.find(cid);
      if (known != old.collections.end() && known->second->name == collection->name) continue;
      if (lists.ShouldTransferData({m.source_bucket, scope->name, collection->name}, m.TransferType()))
        add({m.source_bucket, scope->name, collection->name});
    }
  }
}

base::Result<bool> updateSourceCollections(manifest& m, Source& source) {
  auto got = source.GetCollectionManifest(m.source_bucket, m.source_uuid);
  if (!got) {
    if (base::Is(got.error(), value::ErrUnsupported)) {
      plumelog::Log("(Plan) (Data) Source is collection unaware will not attempt to update collection mappings");
      return false;
    }
    return std::unexpected(base::Errorf("failed to get source collection manifest: {}", got.error()));
  }
  const ManifestPtr& newer = *got;
  if (newer && ManifestOrEmpty(m.source_manifest).id < newer->id) {
    plumelog::Warnf(
        "(Plan) (Data) Source collection manifest has been updated since the creation of the transferable, "
        "modifying which scopes/collections will be transferred");
    auto taken = std::make_shared<value::Manifest>(newer->Copy());
    removeDeletedMappings(m, *taken);
    addMissingMappings(m, *taken);
    if (m.source_manifest) taken->TransferCollectionTombstones(*m.source_manifest);
    m.source_manifest = std::move(taken);
  }
  return true;
}

base::Error updateSinkCollections(manifest& m, Sink& sink) {
  auto got = sink.GetCollectionManifest(m.sink_bucket, m.sink_uuid);
  if (!got) {
    if (base::Is(got.error(), value::ErrUnsupported)) {
      plumelog::Log("(Plan) (Data) Sink is collection unaware will not attempt to update collection mappings");
      return {};
    }
    return base::Errorf("failed to get sink collection manifest: {}", got.error());
  }
  if (*got && ManifestOrEmpty(m.sink_manifest).id < (*got)->id) {
    plumelog::Warnf(
        "(Plan) (Data) Sink collection manifest has been updated since the creation of the transferable, "
        "modifying which scopes/collections will be transferred");
    m.sink_manifest = *got;
  }
  return {};
}

base::Error manifest::Execute(Source& source, Sink& sink, bool check_missing_system_collections,
                              const PersistFunc& persist) {
  if (complete) return {};
  const std::string description = utils::FormatBucketDescription(source_bucket, sink_bucket);
  utils::LogPlanOperationStart("(Plan) (Data) Transferring new manifest data {}", description);

  auto collection_aware = updateSourceCollections(*this, source);
  if (!collection_aware)
    return base::Errorf("failed to update source scope/collection mappings: {}", collection_aware.error());
  if (base::Error err = updateSinkCollections(*this, sink))
    return base::Errorf("failed to update sink scope/collection mappings: {}", err);
  if (check_missing_system_collections) {
    if (base::Error err = checkForConflicts(collection_mappings, ManifestOrEmpty(source_manifest), ManifestOrEmpty(sink_manifest),
                                            checkForMissingSystemCollections))
      return base::Errorf("failed when comparing system scopes and collections: {}", err);
  }
  if (*collection_aware) {
    if (base::Error err = sink.PersistCollectionManifest(sink_bucket, sink_uuid, source_manifest))
      return base::Errorf("could not persist manifests: {}", err);
  }

  utils::LogPlanOperationComplete("(Plan) (Data) Successfully transferred manifest data {}", description);
  complete = true;
  return persist ? persist() : base::Error{};
}

value::PlanStats manifest::Stats() const {
  return StepStats("Transferring manifest data {}", source_bucket, sink_bucket, complete.Load());
}

}  // namespace backup::plan::services::data
