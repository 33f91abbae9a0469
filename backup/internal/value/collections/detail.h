// Internals of the collections package: the tree that include and exclude lists and mappings
// are checked with (no entry may repeat another or lie inside or around one; a fresh tree serves
// one list or one set of mappings and is then dropped), and the splitting and joining of option
// and service texts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/internal/value/collections/collection_string.h"

namespace backup::value::collections::detail {

// strings.Split: the texts between every two separators; "" gives one empty text.
std::vector<std::string_view> Split(std::string_view text, char sep);
// The texts sorted by bytes and joined with ",".
std::string JoinSorted(std::vector<std::string> items);

// The step of Add that refused an entry.
enum class Step { kNone, kBucket, kScope, kCollection };

class ValidationTree {
 public:
  // Walks the entry's path down the tree, making the nodes it lacks; a node made by an entry of
  // its own level is marked as that entry. Refuses a bucket entry whose bucket holds any entry, a
  // scope entry under a bucket entry or holding any entry, and a collection entry under a bucket
  // or scope entry or repeating one.
  Step Add(const CollectionString& entry);

 private:
  struct CollectionNode {
    bool mapped = false;
  };
  struct ScopeNode {
    bool mapped = false;
    std::map<std::string, CollectionNode, std::less<>> collections;
    // This scope or a collection of it is an entry.
    bool Mapped() const;
  };
  struct BucketNode {
    bool mapped = false;
    std::map<std::string, ScopeNode, std::less<>> scopes;
    // This bucket or something inside it is an entry.
    bool Mapped() const;
  };
  std::map<std::string, BucketNode, std::less<>> buckets_;
};

}  // namespace backup::value::collections::detail
