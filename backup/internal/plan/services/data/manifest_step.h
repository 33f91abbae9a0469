// The pieces of the manifest sub-step (manifest::Execute, in data.h) and the walk over the
// collection mappings that the key-value sub-step also uses for its id and name check.
//
// The manifest step refreshes both collection manifests of its record: when the source's manifest
// has moved on it drops the mappings whose source scope or collection is gone and adds mappings
// for the scopes and collections that appeared and pass the include and exclude lists; a newer
// target manifest replaces the record's without touching the mappings. Mapping changes are warning
// lines, never errors. An end that does not know collections (ErrUnsupported) is not an error
// either: the step goes on with the plan's manifests.
//
// Names are compared byte for byte. The record's manifests are present when the step runs (the
// plan is built with them); an absent one reads as a manifest without scopes. A newer source
// manifest is copied before the step changes it, as the source may still hand out the same record.
//
// Thread safety: everything here runs on the plan's task and touches only the record it is given.
#pragma once

#include <functional>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/manifest.h"
#include "base/error.h"

namespace backup::plan::services::data {

// The manifest, or one without scopes when it is absent.
const value::Manifest& ManifestOrEmpty(const ManifestPtr& m);

// A test of one mapping's sink collection string against both manifests.
using MappingCheck = std::function<base::Error(const value::collections::CollectionString& cs,
                                               const value::Manifest& source, const value::Manifest& sink)>;

// Calls check with the sink string of every mapping, in list order; the first failure stops the
// walk and comes back as "mapping not found from source to sink <cause>".
base::Error checkForConflicts(const value::CollectionMappings& mappings, const value::Manifest& source,
                              const value::Manifest& sink, const MappingCheck& check);

// Default strings and strings that are not system ones pass; a system scope, or the scope and
// collection of a system collection, missing from sink is a MissingSystemCollectionError for cs.
// The source manifest is not looked at.
base::Error checkForMissingSystemCollections(const value::collections::CollectionString& cs,
                                             const value::Manifest& source, const value::Manifest& sink);

// The warning line of a removed or added mapping: "(Plan) (Data) Scope '<cs>' has been deleted,
// will not attempt to stream its data" and the like.
void logEditMappings(const value::collections::CollectionString& cs, bool removed);

// Asks the source for its manifest and, when it is newer than the record's, reconciles the
// mappings with it and takes it over with the old one's tombstones. Whether the source knows
// collections.
base::Result<bool> updateSourceCollections(manifest& m, Source& source);
// Takes over a newer target manifest.
base::Error updateSinkCollections(manifest& m, Sink& sink);
// Keeps, in order, the mappings whose source scope (and source collection) newer still has.
void removeDeletedMappings(manifest& m, const value::Manifest& newer);
// Appends a mapping onto itself for every scope and collection of newer that the record's source
// manifest lacks under the same id and name, when the include and exclude lists take it; a new
// scope that they refuse is passed over with all its collections.
void addMissingMappings(manifest& m, const value::Manifest& newer);

}  // namespace backup::plan::services::data
