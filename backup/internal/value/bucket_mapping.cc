/*
 * Builds the one-to-one mapping of a bucket onto itself: the manifest is walked scope by scope,
 * and each scope and collection becomes a record with equal source and sink, its name checked on
 * the way. NewBucketMappings does this for a set of buckets and adds the bucket's name to the
 * first error, giving no partial list. The default test and the ordering of a mapping list read
 * only the sources, so changing a sink affects neither.
 */
#include "backup/internal/value/bucket_mapping.h"

#include <algorithm>
#include <utility>

#include "backup/internal/value/json_list.h"

namespace backup::value {

namespace {

using collections::CollectionString;

// A null mapping gives the empty text, so Less and Sort need no null check of their own.
std::string SourceText(const std::shared_ptr<CollectionMapping>& m) { return m ? m->source.String() : std::string(); }

// A null mapping is of no level; that test comes first because the rest dereferences the pointer.
// The collection's name is compared only at collection level.
bool IsLevel(const std::shared_ptr<CollectionMapping>& m, collections::Level level) {
  return m && m->source.Level() == level && m->source.scope == DefaultScopeName &&
         (level == collections::ScopeLevel || m->source.collection == DefaultCollectionName);
}

const base::Error ErrNoManifest = base::Error::New("no collection manifest for the bucket");

// A mapping of the scope, or of the collection when one is named, onto itself.
base::Result<std::shared_ptr<CollectionMapping>> SameMapping(const std::string& bucket, const std::string& scope,
                                                             const std::string& collection) {
  base::Result<CollectionString> cs = collections::NewCollectionString(bucket, scope, collection);
  if (!cs) {
    // The message names only the parts that were given: 'b.%eu' for a scope, 'b._default.a b' for
    // a collection.
    if (collection.empty())
      return std::unexpected(
          base::Errorf("failed to get collection string for '{}.{}': {}", bucket, scope, cs.error()));
    return std::unexpected(
        base::Errorf("failed to get collection string for '{}.{}.{}': {}", bucket, scope, collection, cs.error()));
  }
  // Source and sink are separate copies, so a later change to the sink leaves the source as it
  // was.
  return std::make_shared<CollectionMapping>(CollectionMapping{*cs, *cs, false});
}

}  // namespace

// Each accepted pair needs one mapping of each level, so two default scopes do not pass.
bool CollectionMappings::IsDefault() const {
  if (size() != 2) return false;
  const auto& a = (*this)[0];
  const auto& b = (*this)[1];
  return (IsLevel(a, collections::ScopeLevel) && IsLevel(b, collections::CollectionLevel)) ||
         (IsLevel(b, collections::ScopeLevel) && IsLevel(a, collections::CollectionLevel));
}

// Both indexes must be below size(); they are not checked.
bool CollectionMappings::Less(std::size_t i, std::size_t j) const {
  return SourceText((*this)[i]) < SourceText((*this)[j]);
}

void CollectionMappings::Sort() {
  // Only the pointers move, not the records. Mappings with equal source texts may end up in either
  // order, as std::sort is not stable.
  std::sort(begin(), end(), [](const auto& a, const auto& b) { return SourceText(a) < SourceText(b); });
}

void CollectionMappings::MarshalJSON(base::JsonWriter& w) const { detail::MarshalList(w, *this); }

base::Result<void> CollectionMappings::UnmarshalJSON(std::string_view raw) { return detail::UnmarshalList(raw, *this); }

// The key names repeat those in kFields; change both together.
void BucketMapping::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("source_manifest");
  base::MarshalTo(w, source_manifest);
  w.Key("sink_manifest");
  base::MarshalTo(w, sink_manifest);
  w.Key("source_bucket").String(source_bucket);
  w.Key("sink_bucket").String(sink_bucket);
  w.Key("source_uuid").String(source_uuid);
  w.Key("sink_uuid").String(sink_uuid);
  if (!collection_mappings.empty()) {
    w.Key("collection_mappings");
    collection_mappings.MarshalJSON(w);
  }
  w.EndObject();
}

base::Result<BucketMapping> NewBucketMapping(std::string bucket, std::string uuid, std::shared_ptr<Manifest> manifest) {
  CollectionMappings mappings;
  if (manifest) {
    for (const auto& [scope_id, scope] : manifest->scopes) {
      if (!scope) continue;
      base::Result<std::shared_ptr<CollectionMapping>> m = SameMapping(bucket, scope->name, "");
      if (!m) return std::unexpected(m.error());
      mappings.push_back(*std::move(m));
      for (const auto& [collection_id, collection] : scope->collections) {
        if (!collection) continue;
        // The result variable is used again after its value was moved out, which is fine because
        // it is assigned anew before it is read.
        m = SameMapping(bucket, scope->name, collection->name);
        if (!m) return std::unexpected(m.error());
        mappings.push_back(*std::move(m));
      }
    }
  }
  BucketMapping out;
  // Copied here and moved on the next line; the other way round the source would get a null
  // pointer. Bucket name and UUID below follow the same order.
  out.source_manifest = manifest;
  out.sink_manifest = std::move(manifest);
  out.source_bucket = bucket;
  out.sink_bucket = std::move(bucket);
  out.source_uuid = uuid;
  out.sink_uuid = std::move(uuid);
  out.collection_mappings = std::move(mappings);
  return out;
}

base::Result<std::vector<BucketMapping>> NewBucketMappings(
    const std::map<std::string, std::string>& uuids, const std::map<std::string, std::shared_ptr<Manifest>>& manifests) {
  std::vector<BucketMapping> out;
  out.reserve(uuids.size());
  // The UUID map decides which buckets are mapped; a manifest for any other bucket is ignored.
  for (const auto& [bucket, uuid] : uuids) {
    auto it = manifests.find(bucket);
    // A missing entry and a null manifest are the same failure here, whereas NewBucketMapping by
    // itself accepts null and gives no collection mappings.
    base::Result<BucketMapping> m = it != manifests.end() && it->second
                                        ? NewBucketMapping(bucket, uuid, it->second)
                                        : base::Result<BucketMapping>(std::unexpected(ErrNoManifest));
    if (!m) return std::unexpected(base::Errorf("failed to get cloned mapping for bucket '{}': {}", bucket, m.error()));
    out.push_back(*std::move(m));
  }
  return out;
}

base::Values CollectionsMetaData::ToValues() const {
  base::Values values;
  if (!include_data.empty()) values.Set("include", include_data);
  if (!exclude_data.empty()) values.Set("exclude", exclude_data);
  if (!remap_data.empty()) values.Set("remap", remap_data);
  return values;
}

}  // namespace backup::value
