/*
 * Turns remapping text into validated source-to-sink pairs and writes such pairs back as service
 * text. Parsing splits and parses the items, sorts them by text, fills the map and then validates
 * the sorted list. ValidateMappings sends the pairs one by one through CheckPair, sharing a single
 * tree of sources, and afterwards applies the rule that needs the whole set. Destinations don't
 * enter that tree, so two sources may share one; DuplicateDestinationMappings reports that case.
 */
#include "backup/internal/value/collections/mappings.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/value/collections/detail.h"

namespace backup::value::collections {

namespace {

// The default collection of a bucket mapped into a collection of another bucket: allowed, but
// only as the bucket's single mapping. Never leaves this file.
const base::Error errBucketMappedIntoCollection = base::Error::New("bucket mapped into a collection");

using Pair = std::pair<CollectionString, CollectionString>;

bool IsDefaultCollection(const CollectionString& cs) {
  return cs.Level() == CollectionLevel && cs.scope == DefaultName && cs.collection == DefaultName;
}

// The first rule the pair breaks, checked against the pairs before it in `tree`.
base::Error CheckPair(const CollectionString& source, const CollectionString& sink, detail::ValidationTree& tree) {
  // A system destination passes if it is also a default one or equals its source, as in
  // sales._system=sales._system.
  if (!sink.Default() && sink.System() && source != sink) return ErrInvalidRemapSystemScopeOrCollection;
  if (source.Level() == ScopeLevel && source.scope == DefaultName) return ErrMappingDefaultScope;
  if (source.Level() != sink.Level()) return ErrMappingAtMismatchedLevels;
  // Levels are equal by now, so testing the source covers both sides. A default collection that
  // leaves its bucket returns here without entering the tree, which is why repeats of it have to
  // be counted in ValidateMappings.
  if (source.Level() != BucketLevel && source.bucket != sink.bucket)
    return IsDefaultCollection(source) ? errBucketMappedIntoCollection : ErrMappingWithMismatchedBuckets;
  switch (tree.Add(source)) {
    case detail::Step::kBucket:
      return ErrBucketAlreadyMapped;
    case detail::Step::kScope:
      return ErrScopeOrParentAlreadyMapped;
    case detail::Step::kCollection:
      return ErrCollectionOrParentAlreadyMapped;
    case detail::Step::kNone:
      break;
  }
  return {};
}

base::Error ValidateMappings(const std::vector<Pair>& pairs) {
  detail::ValidationTree tree;
  std::set<std::string> into_collection;  // source buckets whose default collection left the bucket
  for (const auto& [source, sink] : pairs) {
    base::Error err = CheckPair(source, sink, tree);
    if (err == errBucketMappedIntoCollection) {
      into_collection.insert(source.bucket);
    } else if (err) {
      return base::Error::From(ErrInvalidMapping{source, sink, err}, err);
    }
  }
  // The count includes the default collection's own pair, so 2 or more means another pair has the
  // same source bucket. An ordinary rule failure in the loop above is reported before this one.
  for (const std::string& bucket : into_collection) {
    if (std::ranges::count(pairs, bucket, [](const Pair& p) { return p.first.bucket; }) > 1)
      return ErrInvalidUseOfBucketToCollectionMapping;
  }
  return {};
}

}  // namespace

std::string ErrInvalidMapping::Error() const {
  return fmt::format("invalid mapping '{}={}', {}", source, sink, inner_error);
}

std::string CollectionMappings::ToRemapString(std::string_view bucket, bool with_bucket) const {
  std::vector<std::string> items;
  for (const auto& [source, sink] : *this) {
    if (!bucket.empty() && source.bucket != bucket) continue;
    if (with_bucket) {
      items.push_back(fmt::format("{}:{}", source, sink));
    } else if (source.Level() == ScopeLevel) {
      items.push_back(fmt::format("{}:{}", source.scope, sink.scope));
    } else if (source.Level() == CollectionLevel) {
      items.push_back(fmt::format("{}.{}:{}.{}", source.scope, source.collection, sink.scope, sink.collection));
    }
  }
  return detail::JoinSorted(std::move(items));
}

bool CollectionMappings::DuplicateDestinationMappings() const {
  std::set<std::string> seen;
  // insert reports false for a text already in the set, so the search stops at the first repeat.
  return std::ranges::any_of(*this, [&](const auto& m) { return !seen.insert(m.second.String()).second; });
}

bool CollectionMappings::PerformingEdgeCaseRestore() const {
  return std::ranges::any_of(*this, [](const auto& m) {
    return m.first.scope == DefaultName && m.first.collection == DefaultName && m.first.bucket != m.second.bucket;
  });
}

base::Result<CollectionMappings> ParseCollectionStringMappings(std::string_view text) {
  // Split would turn "" into one empty item, which the loop refuses.
  if (text.empty()) return CollectionMappings();

  std::vector<Pair> pairs;
  for (std::string_view item : detail::Split(text, ',')) {
    if (item.empty()) return std::unexpected(ErrInvalidCollectionMappingString);
    std::vector<std::string_view> sides = detail::Split(item, '=');
    if (sides.size() != 2 || sides[0].empty() || sides[1].empty())
      return std::unexpected(ErrInvalidCollectionMappingPair);
    base::Result<CollectionString> source = ParseCollectionString(sides[0]);
    if (!source) return std::unexpected(base::Errorf("failed to parse source collection string: {}", source.error()));
    base::Result<CollectionString> sink = ParseCollectionString(sides[1]);
    if (!sink) return std::unexpected(base::Errorf("failed to parse sink collection string: {}", sink.error()));
    pairs.emplace_back(*std::move(source), *std::move(sink));
  }

  // A parent can sort after its child: "sales.eu.orders.sales.us.orders" precedes
  // "sales.eu.sales.asia" because o is below s. The scope pair is then the refused one.
  std::ranges::stable_sort(pairs, std::less<>(), [](const Pair& p) { return fmt::format("{}.{}", p.first, p.second); });

  CollectionMappings mappings;
  // A repeated source overwrites its mapping here, but pairs keeps both, so validation still sees
  // the repeat and fails.
  for (const auto& [source, sink] : pairs) mappings.insert_or_assign(source, sink);
  if (base::Error err = ValidateMappings(pairs)) return std::unexpected(err);
  return mappings;
}

}  // namespace backup::value::collections
