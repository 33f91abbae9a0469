// The collection filter of a restore: from a source collection id to the id of the collection its
// documents go to in the target bucket. The restore plan builds one per bucket from the bucket's
// mappings and both manifests; a document whose collection id is a key takes the mapped id.
//
// Thread safety: a plain map owned by its caller.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace backup::value::collections {

class CollectionFilter : public std::map<uint32_t, uint32_t> {
 public:
  using std::map<uint32_t, uint32_t>::map;

  std::set<uint32_t> SourceIDs() const;
  // The source ids in ascending order, in decimal, joined with ","; "" when empty.
  std::string String() const;
};

inline CollectionFilter NewCollectionFilter() { return {}; }

}  // namespace backup::value::collections
