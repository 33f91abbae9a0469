// The records a restore plan keeps about where data goes: one BucketMapping per restored bucket,
// from the backed-up (source) bucket to the cluster's (sink) bucket, with one CollectionMapping per
// scope and per collection; the Restrictions a data source demands of the sink; and the collection
// filters (CollectionsMetaData) a plan step passes to the cluster's services.
//
// Manifests and collection mappings are shared pointers, so the remapping step can change a
// mapping's sink in place and every holder of the list sees it. A fresh mapping's source and sink
// manifest are one and the same record; after a JSON round trip they are two.
//
// Thread safety: plain values without locks; a mapping list belongs to one task at a time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backup/internal/value/bucket_settings.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/manifest.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/url.h"
#include "toolshed/orvelle/value/version.h"

namespace backup::value {

struct CollectionMapping {
  collections::CollectionString source;
  collections::CollectionString sink;
  bool remapping = false;  // the sink was changed by a user mapping

  friend bool operator==(const CollectionMapping&, const CollectionMapping&) = default;

  static constexpr std::string_view kGoName = "value.CollectionMapping";
  static constexpr auto kFields = std::make_tuple(base::F("Source", &CollectionMapping::source, "source"),
                                                  base::F("Sink", &CollectionMapping::sink, "sink"),
                                                  base::F("Remapping", &CollectionMapping::remapping, "remapping"));
};

// The scope and collection mappings of one bucket. (The collections module has a map of the same
// name, from source to destination collection string.)
class CollectionMappings : public std::vector<std::shared_ptr<CollectionMapping>> {
 public:
  using std::vector<std::shared_ptr<CollectionMapping>>::vector;

  // Exactly two mappings, one from the "_default" scope and one from the "_default" collection of
  // that scope, in either order: a bucket with nothing but its defaults. Sinks are not looked at.
  bool IsDefault() const;
  // Orders by the text form of the sources, byte by byte (a missing mapping sorts first).
  bool Less(std::size_t i, std::size_t j) const;
  void Sort();

  // A list of mapping objects; null reads as an empty list.
  void MarshalJSON(base::JsonWriter& w) const;
  base::Result<void> UnmarshalJSON(std::string_view raw);
};

struct BucketMapping {
  std::shared_ptr<Manifest> source_manifest;
  std::shared_ptr<Manifest> sink_manifest;
  std::string source_bucket;
  std::string sink_bucket;
  std::string source_uuid;
  std::string sink_uuid;
  CollectionMappings collection_mappings;

  // "collection_mappings" is left out when the list is empty.
  void MarshalJSON(base::JsonWriter& w) const;

  static constexpr std::string_view kGoName = "value.BucketMapping";
  static constexpr auto kFields = std::make_tuple(
      base::F("SourceManifest", &BucketMapping::source_manifest, "source_manifest"),
      base::F("SinkManifest", &BucketMapping::sink_manifest, "sink_manifest"),
      base::F("SourceBucket", &BucketMapping::source_bucket, "source_bucket"),
      base::F("SinkBucket", &BucketMapping::sink_bucket, "sink_bucket"),
      base::F("SourceUUID", &BucketMapping::source_uuid, "source_uuid"),
      base::F("SinkUUID", &BucketMapping::sink_uuid, "sink_uuid"),
      base::F("CollectionMappings", &BucketMapping::collection_mappings, "collection_mappings,omitempty"));
};

// The bucket mapped onto itself over manifest (the same record as source and sink): per live scope
// in ascending id order a scope mapping, then one mapping per collection of that scope, each with
// equal source and sink. The names are checked as collection strings; the first bad one fails
// with "failed to get collection string for '<bucket>.<scope>[.<collection>]': " and the reason.
// A null manifest gives no collection mappings.
base::Result<BucketMapping> NewBucketMapping(std::string bucket, std::string uuid, std::shared_ptr<Manifest> manifest);

// One mapping per entry of uuids (bucket name to UUID), in name order, over that bucket's manifest
// from manifests. The first failure, a bucket without a manifest included, is returned as "failed
// to get cloned mapping for bucket '<bucket>': " and the cause.
base::Result<std::vector<BucketMapping>> NewBucketMappings(
    const std::map<std::string, std::string>& uuids, const std::map<std::string, std::shared_ptr<Manifest>>& manifests);

// What a data source demands of the sink before data moves.
struct Restrictions {
  ConflictResolutionType conflict_resolution;
  toolshed::orvelle::value::ClusterVersion orvelle_version;

  toolshed::orvelle::value::Version GetVersion() const { return orvelle_version.min_version; }

  static constexpr std::string_view kGoName = "value.Restrictions";
  static constexpr auto kFields =
      std::make_tuple(base::F("ConflictResolution", &Restrictions::conflict_resolution, "conflict_resolution"),
                      base::F("OrvelleVersion", &Restrictions::orvelle_version, "server_version"));
};

// The collection filters of one service step, in the texts the services take.
struct CollectionsMetaData {
  std::string include_data;
  std::string exclude_data;
  std::string remap_data;

  // "include", "exclude" and "remap", each only when its text is not empty.
  base::Values ToValues() const;

  static constexpr std::string_view kGoName = "value.CollectionsMetaData";
  static constexpr auto kFields =
      std::make_tuple(base::F("IncludeData", &CollectionsMetaData::include_data, "include_data,omitempty"),
                      base::F("ExcludeData", &CollectionsMetaData::exclude_data, "exclude_data,omitempty"),
                      base::F("RemapData", &CollectionsMetaData::remap_data, "remap_data,omitempty"));
};

}  // namespace backup::value
