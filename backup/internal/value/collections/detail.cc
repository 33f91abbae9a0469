/*
 * Cuts texts at a separator, joins texts in sorted order, and records entries in a tree that
 * refuses overlapping ones. Add goes from bucket to scope to collection and tests for a clash at
 * the entry's own level before it marks the node. The Mapped methods look downward, while the
 * flags that Add reads directly cover the levels above.
 */
#include "backup/internal/value/collections/detail.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace backup::value::collections::detail {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    // A separator at the end still yields a last empty text: "a," gives "a" and "". The views
    // point into the caller's buffer, which must outlive them.
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string JoinSorted(std::vector<std::string> items) {
  std::ranges::sort(items);
  return fmt::format("{}", fmt::join(items, ","));
}

bool ValidationTree::ScopeNode::Mapped() const {
  return mapped || std::ranges::any_of(collections, [](const auto& c) { return c.second.mapped; });
}

bool ValidationTree::BucketNode::Mapped() const {
  return mapped || std::ranges::any_of(scopes, [](const auto& s) { return s.second.Mapped(); });
}

Step ValidationTree::Add(const CollectionString& entry) {
  const Level level = entry.Level();

  auto [b, bucket_new] = buckets_.try_emplace(entry.bucket);
  BucketNode& bucket = b->second;
  if (level == BucketLevel && bucket.Mapped()) return Step::kBucket;
  // An existing node keeps its flag: after sales.eu.orders, the bucket sales stays unmarked when
  // sales.us is added.
  if (bucket_new) bucket.mapped = level == BucketLevel;

  // A bucket entry reaches the scope "" and its collection "", which no scope entry can name.
  auto [s, scope_new] = bucket.scopes.try_emplace(entry.scope);
  ScopeNode& scope = s->second;
  if (level == ScopeLevel && (bucket.mapped || scope.Mapped())) return Step::kScope;
  if (scope_new) scope.mapped = level == ScopeLevel;

  auto [c, collection_new] = scope.collections.try_emplace(entry.collection);
  CollectionNode& collection = c->second;
  if (level == CollectionLevel && (bucket.mapped || scope.mapped || collection.mapped)) return Step::kCollection;
  if (collection_new) collection.mapped = level == CollectionLevel;
  return Step::kNone;
}

}  // namespace backup::value::collections::detail
