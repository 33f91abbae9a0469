// Remapping: the restore command's source=destination pairs that move data into another bucket,
// scope or collection. Parsing validates every pair and the set as a whole (same levels, no
// overlapping sources, no remapping into system scopes or collections, scopes and collections
// stay inside their bucket except the default collection of a bucket, which may go into one
// collection of another bucket); the restore plan writes the mappings back as the texts that the
// cluster's services take.
//
// Failures are values: the sentinels below (compared with base::Is) and the ErrInvalidMapping
// record (found with base::As), which keeps the rule that failed in the chain.
//
// Thread safety: plain values owned by their caller; the functions may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "backup/internal/value/collections/collection_string.h"
#include "base/error.h"

namespace backup::value::collections {

inline const base::Error ErrMappingDefaultScope = base::Error::New(
    "mapping the '_default' scope is unsupported; you must manually map each collection inside '_default'");
inline const base::Error ErrMappingAtMismatchedLevels =
    base::Error::New("mapping is only supported at the same level, you can only map buckets to buckets, scopes to "
                     "scopes and collections to collections");
inline const base::Error ErrMappingWithMismatchedBuckets =
    base::Error::New("scopes/collections can only be mapped inside the same bucket");
inline const base::Error ErrBucketAlreadyMapped = base::Error::New("bucket has already been mapped");
inline const base::Error ErrScopeOrParentAlreadyMapped =
    base::Error::New("scope or parent bucket has already been mapped");
inline const base::Error ErrCollectionOrParentAlreadyMapped =
    base::Error::New("collection or parent bucket/scope has already been mapped");
inline const base::Error ErrInvalidCollectionMappingString = base::Error::New("invalid collection mapping string");
inline const base::Error ErrInvalidCollectionMappingPair = base::Error::New(
    "invalid collection string pair expect a comma separated list of collection string mappings");
inline const base::Error ErrInvalidRemapSystemScopeOrCollection =
    base::Error::New("remapping data into system scopes/collections is unsupported");
inline const base::Error ErrInvalidUseOfBucketToCollectionMapping =
    base::Error::New("buckets mapped into a collection can't be mapped elsewhere");

// A pair that breaks a rule; `inner_error` is the rule (one of the sentinels) and stays in the
// chain. Text: "invalid mapping 'sales._default=sales.eu', " and the rule's text.
struct ErrInvalidMapping {
  CollectionString source;
  CollectionString sink;
  base::Error inner_error;
  std::string Error() const;
};

// Source to destination. (The value module's list of mapping records in a bucket mapping is
// another type of the same name.)
class CollectionMappings : public std::map<CollectionString, CollectionString> {
 public:
  using std::map<CollectionString, CollectionString>::map;

  // The mappings whose source is in `bucket` (all when it is empty) for a service request, sorted
  // by bytes and joined with ",": "source:destination" in text form with `with_bucket`; else
  // "scope:scope" for a scope and "scope.collection:scope.collection" for a collection, and
  // nothing for a bucket.
  std::string ToRemapString(std::string_view bucket, bool with_bucket) const;
  // Whether two sources go to destinations of the same text.
  bool DuplicateDestinationMappings() const;
  // Whether the default collection of some bucket goes into another bucket.
  bool PerformingEdgeCaseRestore() const;
};

// "" gives no mappings. Otherwise comma-separated source=destination pairs: an empty item is
// ErrInvalidCollectionMappingString, an item that is not two non-empty texts around one "=" is
// ErrInvalidCollectionMappingPair, a side that does not parse is "failed to parse source
// collection string: " (or "sink") and its ErrInvalidCollectionString. The pairs are then checked
// in the byte order of "source.destination"; the first that breaks a rule is an ErrInvalidMapping,
// and a bucket whose default collection goes into another bucket's collection while some other
// pair also maps from it is ErrInvalidUseOfBucketToCollectionMapping.
base::Result<CollectionMappings> ParseCollectionStringMappings(std::string_view text);

}  // namespace backup::value::collections
