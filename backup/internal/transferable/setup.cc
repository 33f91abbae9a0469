/*
 * Sets up the restore of a continuous backup on top of the repository's latest traditional backup.
 * NewTransferables opens that backup as the base of the continuous source, makes the sink and
 * gathers a RestoreTarget: buckets, manifests and cluster uuid. GetRestorePlan turns the target
 * into bucket mappings, remaps them, checks them against the cluster's manifests and passes them
 * with the filters to plan::NewPlan. The order matters, since remapping settles the sink bucket
 * names by which manifests are then looked up. Plan, source and sink end up in one transferable,
 * whose Execute runs the plan.
 */
#include "backup/internal/transferable/setup.h"

#include <utility>

#include "backup/internal/archive/errors.h"
#include "backup/internal/orvelle/rest/errors.h"
#include "backup/internal/utils/messages.h"
#include "base/slog.h"
#include "plumelog/plumelog.h"
#include "toolshed/fs/util/util.h"

namespace backup::transferable {

namespace {

namespace collections = value::collections;
using ManifestPtr = std::shared_ptr<value::Manifest>;

// The archive's view of the base backup in the shape the continuous source takes.
class baseBackup final : public continuous::source::TraditionalBackup {
 public:
  // Takes over the view, which lives as long as this adapter. The methods below copy their string
  // views into strings for it and pass its errors on unchanged, so a caller can still test for
  // value::ErrUnsupported.
  explicit baseBackup(std::unique_ptr<archive::TraditionalBackup> view) : view_(std::move(view)) {}

  base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override {
    auto m = view_->GetCollectionManifest(std::string(bucket), std::string(uuid));
    if (!m) return std::unexpected(m.error());
    // Each call makes a new manifest, so callers do not share one through this adapter.
    return std::make_shared<value::Manifest>(std::move(*m));
  }
  base::Result<continuous::source::HighSeqnos> GetHighSeqnos(std::string_view bucket, std::string_view uuid) override {
    auto highs = view_->GetHighSeqnos(std::string(bucket), std::string(uuid));
    if (!highs) return std::unexpected(highs.error());
    // Copies element by element, because the two sides use different container types.
    return continuous::source::HighSeqnos(highs->begin(), highs->end());
  }
  base::Result<std::map<std::string, std::string>> ListBuckets() override { return view_->ListBuckets(); }

 private:
  std::unique_ptr<archive::TraditionalBackup> view_;
};

// Owns source and sink for as long as the plan may run, since Execute lends them to the plan by
// reference. The plan is shared, so it can outlive this object elsewhere.
class transferable final : public Transferable {
 public:
  transferable(std::string name, std::unique_ptr<plan::Source> source, std::unique_ptr<plan::Sink> sink,
               std::shared_ptr<plan::Plan> plan)
      : name_(std::move(name)), source_(std::move(source)), sink_(std::move(sink)), plan_(std::move(plan)) {}

  base::Error Execute(plan::ProgressReporter* reporter) override { return plan_->Execute(*source_, *sink_, reporter); }
  std::string Name() const override { return name_; }
  std::shared_ptr<value::ClusterStats> Stats() override { return source_->Stats(); }
  // Not part of the Transferable interface; PlanOf reaches it through a cast.
  const plan::Plan& Plan() const { return *plan_; }

 private:
  std::string name_;
  std::unique_ptr<plan::Source> source_;
  std::unique_ptr<plan::Sink> sink_;
  std::shared_ptr<plan::Plan> plan_;
};

// A new object on each call, so a change to one bucket's default manifest cannot show up in
// another's.
ManifestPtr defaultManifest() { return std::make_shared<value::Manifest>(value::NewManifest()); }

// An absent configuration: nothing excluded, every switch off.
const value::BackupConfig& configOf(const RestoreTransferableConfig& config) {
  // A static, so that the returned reference stays valid. With a configuration present, the
  // reference is valid only as long as that configuration.
  static const value::BackupConfig empty{};
  return config.backup_config ? *config.backup_config : empty;
}

base::Result<RestoreTarget> getContinuousRestoreTarget(const RestoreTransferableConfig& config, plan::Source& source) {
  auto target = GetRestoreTarget(config);
  if (!target) return std::unexpected(base::Errorf("could not get traditional backup config: {}", target.error()));
  auto buckets = source.ListBuckets();
  if (!buckets) return std::unexpected(base::Errorf("coiuld not list continuous backup buckets: {}", buckets.error()));
  // The continuous source decides which buckets are restored, so its list replaces the one from
  // the traditional backup. The cluster uuid and backup name stay, and the manifests are replaced
  // later, in NewTransferables.
  target->buckets = std::move(*buckets);
  return target;
}

// Per sink bucket its manifest on the cluster; buckets nothing is taken into are left out.
base::Result<std::map<std::string, ManifestPtr>> getBucketCollectionManifests(
    const value::BackupConfig* config, const std::map<std::string, std::string>& buckets, plan::Sink& sink) {
  std::map<std::string, ManifestPtr> out;
  for (const auto& [name, uuid] : buckets) {
    // Without a configuration no bucket is skipped. A skipped bucket has no entry in the result,
    // and UpdateSinkManifests gives it a default manifest without any conflict check.
    if (config && !config->ShouldTransferSomethingInBucket(name)) {
      plumelog::Debugf("(Transferable) Skipping getting collection manifest for bucket '{}' as nothing will be "
                       "transferred",
                       name);
      continue;
    }
    auto m = sink.GetCollectionManifest(name, uuid);
    if (!m) {
      // A bucket that is not on the cluster, or a cluster without collections, is no failure: both
      // count as having the default manifest. Other errors end the restore setup.
      if (base::As<orvelle::rest::ErrNotFound>(m.error()) || base::Is(m.error(), value::ErrUnsupported)) {
        out[name] = defaultManifest();
        continue;
      }
      return std::unexpected(base::Errorf("failed to get collection manifest for bucket '{}': {}", name, m.error()));
    }
    out[name] = *m ? *m : defaultManifest();
  }
  return out;
}

// Applies one src to dst remapping to a bucket's mapping. Entries are matched by their source,
// which no remapping changes, so several remappings can be applied in turn; where two match the
// same entry, the later one wins. A changed entry is marked as remapping, which makes
// checkAndHandleConflicts leave it alone.
base::Error remapCollectionString(value::BucketMapping& mapping, const collections::CollectionString& src,
                                  const collections::CollectionString& dst) {
  // The default collection moves to a collection of another bucket. The whole mapping then points
  // at the new bucket, which is allowed only when the source holds nothing but the default scope
  // and collection; otherwise the other collections would be dragged along.
  if (src.bucket != dst.bucket && src.scope == collections::DefaultName && src.collection == collections::DefaultName) {
    if (!mapping.source_manifest || !mapping.source_manifest->IsDefault() || !mapping.collection_mappings.IsDefault())
      return ErrUnsupportedBucketToCollectionRemap;
    mapping.sink_bucket = dst.bucket;
    // The uuid held so far does not belong to the new bucket. GetRestorePlan likewise enters
    // remapping destinations with an empty uuid.
    mapping.sink_uuid.clear();
    for (const auto& cm : mapping.collection_mappings) {
      switch (cm->source.Level()) {
        case collections::CollectionLevel:
          cm->sink = dst;
          break;
        case collections::ScopeLevel:
          // An entry for a scope takes no collection name, so only bucket and scope are set.
          cm->sink.bucket = dst.bucket;
          cm->sink.scope = dst.scope;
          break;
        case collections::BucketLevel:
          break;
      }
      cm->remapping = true;
    }
    return {};
  }
  switch (src.Level()) {
    case collections::BucketLevel:
      // Only the bucket changes and scope and collection names stay: with a to b, a.eu.users goes
      // to b.eu.users.
      mapping.sink_bucket = dst.bucket;
      mapping.sink_uuid.clear();
      for (const auto& cm : mapping.collection_mappings) {
        cm->sink.bucket = dst.bucket;
        cm->remapping = true;
      }
      break;
    case collections::ScopeLevel:
      for (const auto& cm : mapping.collection_mappings) {
        // Takes in the scope's own entry as well as those of its collections, which keep their
        // names: with a.eu to a.us, a.eu.users goes to a.us.users.
        if (cm->source.scope != src.scope) continue;
        cm->sink.bucket = dst.bucket;
        cm->sink.scope = dst.scope;
        cm->remapping = true;
      }
      break;
    case collections::CollectionLevel:
      for (const auto& cm : mapping.collection_mappings) {
        // An entry for the whole scope has no collection name and does not match here.
        if (cm->source.scope != src.scope || cm->source.collection != src.collection) continue;
        cm->sink = dst;
        cm->remapping = true;
      }
      break;
  }
  return {};
}

// Scopes are keyed by id, so a name needs a walk over all of them. Null when there is none of that
// name.
value::ScopePtr scopeByName(const value::Manifest& m, std::string_view name) {
  for (const auto& [id, scope] : m.scopes)
    if (scope->name == name) return scope;
  return nullptr;
}

value::CollectionPtr collectionByName(const value::Scope& scope, std::string_view name) {
  for (const auto& [id, c] : scope.collections)
    if (c->name == name) return c;
  return nullptr;
}

// Compares ids and names on both sides, for entries that are to be transferred and not yet
// remapped. The same id under another name only marks the entry as remapping. The same name under
// another id is a conflict: it ends the call with ErrRemapRequired or, with
// auto_resolve_conflicts, marks the entry too. Both manifests must be set. Entries handled before
// an error keep their marks.
base::Error checkAndHandleConflicts(const value::BackupConfig& config, value::TransferType type,
                                    value::BucketMapping& mapping) {
  const value::Manifest& src = *mapping.source_manifest;
  const value::Manifest& dst = *mapping.sink_manifest;
  for (const auto& cm : mapping.collection_mappings) {
    if (cm->remapping || !config.ShouldTransferData(cm->source, type)) continue;
    value::ScopePtr scope = scopeByName(src, cm->source.scope);
    if (!scope) continue;
    // For example, scope "eu" has id 8 in the backup while the cluster's id 8 is "us": the ids
    // cannot be carried over as they are.
    if (auto same_id = dst.scopes.find(scope->id); same_id != dst.scopes.end() && same_id->second->name != scope->name)
      cm->remapping = true;
    base::Error conflict;
    // Here "eu" is 8 in the backup but, say, 10 on the cluster. The null collection tells that the
    // scope itself is in conflict, and its collection is then not looked at.
    if (value::ScopePtr named = scopeByName(dst, scope->name); named && named->id != scope->id)
      conflict = base::Error::From(value::ErrRemapRequired{.scope = scope, .collection = nullptr});
    if (!conflict && cm->source.Level() != collections::ScopeLevel) {
      value::CollectionPtr collection = collectionByName(*scope, cm->source.collection);
      if (!collection) continue;
      if (auto same_id = dst.collections.find(collection->id);
          same_id != dst.collections.end() && same_id->second->name != collection->name)
        cm->remapping = true;
      // Collection names are unique only within a scope, so the search stays in the sink scope of
      // the same name. A collection that is not there yet cannot conflict.
      for (const auto& [id, sink_scope] : dst.scopes) {
        if (sink_scope->name != scope->name) continue;
        value::CollectionPtr there = collectionByName(*sink_scope, collection->name);
        if (!there) continue;
        if (there->id != collection->id)
          conflict = base::Error::From(value::ErrRemapRequired{.scope = scope, .collection = collection});
        break;
      }
    }
    if (!conflict) continue;
    if (!config.auto_resolve_conflicts) return conflict;
    cm->remapping = true;
  }
  return {};
}

bool systemName(std::string_view name) { return !name.empty() && name[0] == '_'; }

// Works on the sink names, so it must run after the remapping. Names that begin with an underscore
// count as system names, "_default" among them. If one is missing on the cluster, the result is an
// error naming the destination; a missing ordinary scope or collection is accepted.
base::Error willTransferSystemCollectionWhenMissingOnSink(const value::BackupConfig& config, value::TransferType type,
                                                          const value::BucketMapping& mapping) {
  const value::Manifest& dst = *mapping.sink_manifest;
  for (const auto& cm : mapping.collection_mappings) {
    if (!config.ShouldTransferData(cm->source, type)) continue;
    const bool system_scope = systemName(cm->sink.scope);
    const bool system_collection = systemName(cm->sink.collection);
    value::ScopePtr scope = scopeByName(dst, cm->sink.scope);
    // Without the scope its collections are missing too, so either name being a system name is
    // enough.
    if (!scope && (system_scope || system_collection)) return data::NewMissingSystemCollectionError(cm->sink);
    // Nothing is left to check for an entry that covers a whole scope, or for an ordinary scope
    // that is not there.
    if (cm->sink.collection.empty() || !scope) continue;
    if (!collectionByName(*scope, cm->sink.collection) && system_collection)
      return data::NewMissingSystemCollectionError(cm->sink);
  }
  return {};
}

// Whether the cluster holds, under the same id and name, a scope or collection that the source
// dropped: a restore with automatic removal would delete it.
bool wouldAutoRemove(const value::BucketMapping& mapping) {
  const value::Manifest& src = *mapping.source_manifest;
  const value::Manifest& dst = *mapping.sink_manifest;
  // Both id and name have to agree: if the dropped scope 8 was "eu" and the cluster's 8 is "us",
  // they are taken for different scopes.
  for (const auto& [id, tomb] : src.scope_tombstones)
    if (auto it = dst.scopes.find(id); it != dst.scopes.end() && it->second->name == tomb->name) return true;
  for (const auto& [id, tomb] : src.collection_tombstones)
    if (auto it = dst.collections.find(id); it != dst.collections.end() && it->second->name == tomb->name) return true;
  return false;
}

}  // namespace

base::Result<RestoreTarget> GetRestoreTarget(const RestoreTransferableConfig& config) {
  const archive::Archive& a = *config.archive;
  auto range = a.ListBackupRange(config.repo, config.start, config.end, true, true, false);
  if (!range) return std::unexpected(base::Errorf("failed to list backup range: {}", range.error()));
  // An empty range is allowed by the listing but leaves no backup to start from.
  if (range->empty())
    return std::unexpected(
        base::Errorf("failed to list backup range: {}", base::Error::From(archive::EmptyRangeError{config.repo})));
  // The last backup of the range stands for the whole of it: buckets, manifests and cluster uuid
  // are all read from this one.
  const std::string& last = range->back();
  auto partial = a.IsPartialBackup(config.repo, last);
  if (!partial) return std::unexpected(base::Errorf("failed to check if last backup is incomplete: {}", partial.error()));
  // Only the final backup is tested here. An incomplete one is refused unless the configuration
  // allows it, and then leaves a warning.
  if (*partial) {
    if (!config.restore_partial_backups) return std::unexpected(archive::ErrRestoringBackupRangeWithPartialBackup);
    plumelog::Warnf("(Transferable) Restoring a backup range where the final backup is incomplete");
  }
  auto cluster = a.GetClusterConfigFromBackup(config.repo, last);
  if (!cluster)
    return std::unexpected(base::Errorf("failed to get cluster config from latest backup: {}", cluster.error()));
  auto buckets = a.GetBucketsFromBackup(config.repo, last);
  if (!buckets) return std::unexpected(base::Errorf("failed to get buckets from latest backup: {}", buckets.error()));
  auto manifests = a.GetBucketManifestsFromBackup(config.repo, last);
  if (!manifests)
    return std::unexpected(base::Errorf("failed to get manifests from latest backup: {}", manifests.error()));
  RestoreTarget target{.backup = last, .buckets = std::move(*buckets)};
  // A backup without a cluster configuration leaves the uuid empty, which switches off the cluster
  // comparison in GetRestorePlan.
  if (*cluster) target.cluster_uuid = (*cluster)->uuid;
  // Null stands for a bucket without a manifest. GetRestorePlan puts a default one in its place
  // before it builds mappings.
  for (auto& [name, m] : *manifests) target.manifests[name] = m ? std::make_shared<value::Manifest>(std::move(*m)) : nullptr;
  return target;
}

// A remapping whose source bucket is in no mapping has no effect. The first error ends the call
// and leaves the mappings changed so far as they are.
base::Error RemapCollectionStrings(std::vector<value::BucketMapping>& mappings,
                                   const collections::CollectionMappings& cs_mappings) {
  for (const auto& [src, dst] : cs_mappings) {
    for (value::BucketMapping& mapping : mappings) {
      if (mapping.source_bucket != src.bucket) continue;
      if (base::Error err = remapCollectionString(mapping, src, dst))
        return base::Errorf("failed to remap '{}' to '{}': {}", src.String(), dst.String(), err);
    }
  }
  return {};
}

base::Error UpdateSinkManifests(const value::BackupConfig& config, value::TransferType type,
                                std::vector<value::BucketMapping>& mappings,
                                const std::map<std::string, ManifestPtr>& sink_manifests, plan::Sink& sink) {
  for (value::BucketMapping& mapping : mappings) {
    // Looked up by the sink name, which a remapping may have changed, so RemapCollectionStrings
    // has to come first.
    auto it = sink_manifests.find(mapping.sink_bucket);
    if (it == sink_manifests.end()) {
      mapping.sink_manifest = defaultManifest();
      continue;
    }
    mapping.sink_manifest = it->second;
    auto exists = sink.BucketExists(mapping.sink_bucket);
    if (!exists) return exists.error();
    // A bucket that does not exist on the cluster has no scopes or collections to conflict with,
    // so both checks are left out.
    if (!*exists) continue;
    if (base::Error err = checkAndHandleConflicts(config, type, mapping)) return err;
    if (base::Error err = willTransferSystemCollectionWhenMissingOnSink(config, type, mapping)) return err;
  }
  return {};
}

// A filter that is not enabled means no restriction, so the other one applies alone. With both
// enabled the intersection counts: {1, 2, 3} and {3, 4} give {3}.
base::Result<value::VBucketFilter> CombineVBucketFilters(const std::optional<value::VBucketFilter>& given,
                                                         const value::VBucketFilter& configured) {
  const bool a = given && given->Enabled();
  const bool b = configured.Enabled();
  value::VBucketFilter filter = !a ? configured : b ? given->Intersection(configured) : *given;
  // {1} and {2} have nothing in common. Passed on, a filter that is no longer enabled would read
  // as "no restriction" and restore every vBucket, so it is an error.
  if (!filter.Enabled() && (a || b)) return std::unexpected(ErrRestoreFilterResultedInAnEmptySet);
  return filter;
}

base::Result<std::shared_ptr<plan::Plan>> GetRestorePlan(const RestoreTransferableConfig& config, plan::Source& source,
                                                         plan::Sink& sink, RestoreTarget& target) {
  auto cluster = source.GetClusterConfig();
  if (!cluster) return std::unexpected(base::Errorf("failed to get source cluster config: {}", cluster.error()));
  // Compared only when both sides know their uuid. If they differ, the data comes from another
  // cluster than the backup, and the plan holds nothing but the completion step.
  if (*cluster && !target.cluster_uuid.empty() && (*cluster)->uuid != target.cluster_uuid) {
    auto only_complete = std::make_shared<plan::Plan>();
    only_complete->transfer_complete = std::make_shared<plan::transferComplete>();
    return only_complete;
  }
  auto listed = source.ListBuckets();
  if (!listed) return std::unexpected(base::Errorf("failed to list source buckets: {}", listed.error()));

  std::map<std::string, std::string> restore_buckets;
  // Name and uuid must both agree: a bucket deleted and created again under its old name has a new
  // uuid and is left out.
  for (const auto& [name, uuid] : target.buckets)
    if (auto it = listed->find(name); it != listed->end() && it->second == uuid) restore_buckets[name] = uuid;
  // Changes the caller's target. The helpers that follow dereference the source manifests, so null
  // must not get past this point.
  for (auto& [name, m] : target.manifests)
    if (!m) m = defaultManifest();

  auto mappings = value::NewBucketMappings(restore_buckets, target.manifests);
  if (!mappings) return std::unexpected(base::Errorf("failed to create cloned mapping: {}", mappings.error()));

  // Every remapped bucket leaves, then every destination comes in: a bucket that is both the
  // source of one remapping and the destination of another stays, whatever the order.
  std::map<std::string, std::string> sink_buckets = restore_buckets;
  // With the buckets a and b and the remappings a to b and b to c, this loop removes a and b and
  // the next adds b and c. Erasing and adding in a single pass could drop b again.
  for (const auto& [src, dst] : config.cs_mappings) sink_buckets.erase(src.bucket);
  for (const auto& [src, dst] : config.cs_mappings) sink_buckets[dst.bucket] = "";

  const value::BackupConfig& backup_config = configOf(config);
  // Takes the plain pointer instead of backup_config, so that without a configuration no bucket is
  // skipped.
  auto sink_manifests = getBucketCollectionManifests(config.backup_config.get(), sink_buckets, sink);
  if (!sink_manifests)
    return std::unexpected(base::Errorf("failed to get sink collection manifests: {}", sink_manifests.error()));
  if (base::Error err = RemapCollectionStrings(*mappings, config.cs_mappings))
    return std::unexpected(base::Errorf("failed to perform initial collection remapping: {}", err));
  if (base::Error err =
          UpdateSinkManifests(backup_config, value::TransferTypeRestore, *mappings, *sink_manifests, sink))
    return std::unexpected(base::Errorf("failed to update sink manifests: {}", err));

  if (!backup_config.auto_delete_collections) {
    // One affected bucket is enough for the warning, so the loop stops there. With automatic
    // removal switched on there is nothing to warn about.
    for (const value::BucketMapping& mapping : *mappings) {
      if (!wouldAutoRemove(mapping)) continue;
      utils::WarnfOnce("(Transferable)",
                       "Cluster contains scopes/collections which would be automatically deleted if "
                       "'--autoremove-collections' was supplied\n");
      break;
    }
  }

  data::PlanOptions options{.transfer_type = value::TransferTypeRestore,
                            .object_store = config.obs_client != nullptr,
                            .backup_config = backup_config,
                            .collection_mappings = config.cs_mappings,
                            .disregard_seq_no = false};
  // A filter given for this restore can only narrow the one stored in the backup configuration,
  // never widen it.
  auto vbuckets = CombineVBucketFilters(config.vbucket_filter, backup_config.filter_vbuckets);
  if (!vbuckets) return std::unexpected(vbuckets.error());
  data::Filters filters{.compression_filter = nullptr,
                        .regex_filter = config.regex_filter,
                        .ttl_filter = config.ttl_filter,
                        .vbucket_filter = std::move(*vbuckets),
                        .tombstone_filter = config.tombstone_filter,
                        .expired_filter = config.expired_filter};
  return plan::NewPlan(*mappings, options, filters);
}

// A plan that is already complete gives an empty list, and source and sink are destroyed on
// return. Otherwise the single transferable takes over all three.
std::vector<std::unique_ptr<Transferable>> TransferablesFor(std::shared_ptr<plan::Plan> plan,
                                                            std::unique_ptr<plan::Source> source,
                                                            std::unique_ptr<plan::Sink> sink) {
  std::vector<std::unique_ptr<Transferable>> out;
  if (plan->Complete()) return out;
  out.push_back(std::make_unique<transferable>("Continuous", std::move(source), std::move(sink), std::move(plan)));
  return out;
}

// Null for a Transferable of another class. The pointer stays valid only as long as the plan does,
// which t holds.
const plan::Plan* PlanOf(const Transferable& t) {
  const auto* ours = dynamic_cast<const transferable*>(&t);
  return ours ? &ours->Plan() : nullptr;
}

base::Result<std::vector<std::unique_ptr<Transferable>>> NewTransferables(const ContinuousRestoreTransferableConfig& config,
                                                                          const SinkFactory& make_sink) {
  const archive::Archive& a = *config.archive;
  auto backups = a.ListBackups(config.repo);
  if (!backups) return std::unexpected(base::Errorf("could not list backups: {}", backups.error()));
  if (backups->empty()) return std::unexpected(base::Error::From(archive::EmptyRangeError{config.repo}));
  // Names are listed in order of time, so the last one is the latest backup. An empty repository
  // was refused above, which makes back() valid.
  const std::string base_name = backups->back();

  auto view = a.GetTraditionalBackup(config.repo, base_name, {});
  if (!view) return std::unexpected(base::Errorf("could not get traditional backup: {}", view.error()));

  // The time in nanoseconds keeps the directories of different restores under one tmp_dir apart.
  // It is handed to the sink factory.
  const std::string restore_dir =
      config.tmp_dir + "/restore-" + std::to_string(base::Time::Now().UnixNano());
  if (base::Error err = toolshed::fs::util::Mkdir(restore_dir, 0755, true, true))
    return std::unexpected(base::Errorf("could not create temporary directory: {}", err));

  // The source takes over the view here. It must exist before the target is gathered, because the
  // bucket list comes from it.
  auto source = std::make_unique<ContinuousPlanSource>(continuous::source::NewSource(
      {.traditional_backup = std::make_shared<baseBackup>(std::move(*view)),
       .threads = config.num_threads,
       .target = config.target,
       .lister = config.lister,
       .tmp_dir = config.tmp_dir}));
  auto sink = make_sink(restore_dir, base_name);
  if (!sink) return std::unexpected(sink.error());

  auto target = getContinuousRestoreTarget(config, *source);
  if (!target) return std::unexpected(base::Errorf("failed to perform common restore setup: {}", target.error()));

  for (const auto& [name, uuid] : target->buckets) {
    base::slog::Default().Info("getting data ranges and collection manifests for bucket",
                               base::slog::Any("bucket", value::BucketUUID{name, uuid}));
    // Only success matters here: the ranges themselves are dropped, but a bucket whose ranges
    // cannot be read stops the restore before any plan is built.
    if (auto ranges = source->GetDataRanges(name, uuid); !ranges)
      return std::unexpected(base::Errorf("could not get data ranges: {}", ranges.error()));
    auto m = source->GetCollectionManifest(name, uuid);
    if (!m) return std::unexpected(base::Errorf("could not get collection manifest: {}", m.error()));
    // Replaces the traditional backup's manifest with the continuous one. This has to happen
    // before GetRestorePlan, which builds the mappings from these manifests.
    target->manifests[name] = *m;
  }

  auto built = GetRestorePlan(config, *source, **sink, *target);
  if (!built) return std::unexpected(base::Errorf("failed to create new restore plan: {}", built.error()));
  // Source and sink were only lent to GetRestorePlan; ownership passes on now that the plan is
  // built.
  return TransferablesFor(std::move(*built), std::move(source), std::move(*sink));
}

}  // namespace backup::transferable
