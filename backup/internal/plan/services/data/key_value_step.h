// The pieces of the key-value sub-step (keyValue::Execute, in data.h): which vBuckets still need
// streaming, the map from source to target collection ids with the manifest of what the mappings
// write into (the conflict manifest), and the id and name check against the target.
//
// Resuming: the bucket's statistics live in the source's ClusterStats for the whole process, so a
// retried run finds them. It skips a vBucket only when its statistics say complete and not
// errored: the cluster marks a vBucket complete when its stream closes, before its queued writes
// have finished, and a write that fails afterwards marks it errored; such a vBucket is streamed
// again, with both flags cleared so that the new stream decides them.
//
// Lookups by name scan the scopes of a manifest, then the collections of the scope found; a
// missing one is the data model's ErrNotFound. The records added to the conflict manifest are
// new ones, so the record's manifests are never changed through it.
//
// Thread safety: everything here runs on the plan's task. The statistics flags it clears belong to
// vBuckets that no stream is using (the previous attempt's stream has ended).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/collections/collection_string.h"
#include "backup/internal/value/collections/filter.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"

namespace backup::plan::services::data {

// The saved ranges, less the vBuckets this process has already finished without errors.
base::Result<value::DataRanges> getSinkDataRanges(const keyValue& kv, Source& source, Sink& sink);

// Refreshes the target manifest, then builds the collection-id map from the mappings and, when the
// record checks conflicts, tests every mapping's sink against the target. No map when the record
// has no mappings.
base::Result<std::optional<value::collections::CollectionFilter>> getCollectionFilter(keyValue& kv, Sink& sink);

// Takes over a newer target manifest. A target that does not know collections gets the
// default-only manifests and the single mapping of the default collection onto itself, when the
// record has mappings.
base::Error updateSinkManifest(keyValue& kv, Sink& sink);

// The collection-id map and the conflict manifest of the record's mappings, in list order.
base::Result<std::pair<value::collections::CollectionFilter, value::Manifest>> constructCollectionFilter(
    const keyValue& kv);

// Adds a scope (without collections) under its id, unless the manifest has that id already.
void addScopeToConflictManifest(value::Manifest& m, const value::Scope& scope);
// Adds the scope, then the collection under its id to that scope and the index, unless the index
// has that id already.
void addCollectionToConflictManifest(value::Manifest& m, const value::Scope& scope,
                                     const value::Collection& collection);

// A mapping check: a scope of the conflict manifest (source) named by cs, or a collection of it,
// that sink has under the same name with another id is an ErrRemapRequired.
base::Error checkForIDNameConflicts(const value::collections::CollectionString& cs, const value::Manifest& source,
                                    const value::Manifest& sink);

// The bucket's statistics as JSON; "" when there are none.
std::string formatBucketStats(const value::ClusterStats* stats, const std::string& bucket);

}  // namespace backup::plan::services::data
