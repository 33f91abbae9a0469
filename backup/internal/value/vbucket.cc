/*
 * Holds a set of vBucket ids as a sorted vector without repeats, where the empty set means no
 * limit. The constructor establishes that order, and the binary search, the set intersection and
 * the defaulted equality rely on it. JSON passes through a plain mirror struct, and reading
 * rebuilds the filter with the constructor, so an incoming list may be unsorted or hold repeats.
 */
#include "backup/internal/value/vbucket.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "base/fields.h"

namespace backup::value {

VBucketFilter::VBucketFilter(std::span<const uint16_t> ids) : ids_(ids.begin(), ids.end()) {
  std::sort(ids_.begin(), ids_.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first: {5, 3, 5} becomes
  // {3, 5, 5}, then {3, 5}.
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool VBucketFilter::Contains(uint16_t id) const {
  return ids_.empty() || std::binary_search(ids_.begin(), ids_.end(), id);
}

VBucketFilter VBucketFilter::Intersection(const VBucketFilter& other) const {
  if (other.ids_.empty()) return *this;
  if (ids_.empty()) return other;
  VBucketFilter out;
  // Two sorted inputs without repeats give a sorted output without repeats, so filling out.ids_
  // directly keeps the invariant.
  std::set_intersection(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::back_inserter(out.ids_));
  return out;
}

namespace {

struct VBucketFilterJSON {
  bool enabled = false;
  std::vector<uint16_t> list;

  static constexpr std::string_view kGoName = "value.vbucketFilterJSON";
  static constexpr auto kFields = std::make_tuple(base::F("Enabled", &VBucketFilterJSON::enabled, "enabled"),
                                                  base::F("List", &VBucketFilterJSON::list, "list"));
};

}  // namespace

void VBucketFilter::MarshalJSON(base::JsonWriter& w) const { base::MarshalTo(w, VBucketFilterJSON{Enabled(), ids_}); }

base::Result<void> VBucketFilter::UnmarshalJSON(std::string_view raw) {
  VBucketFilterJSON got;
  if (auto r = base::Unmarshal(raw, got); !r) return r;
  *this = got.enabled ? VBucketFilter(got.list) : VBucketFilter();
  return {};
}

}  // namespace backup::value
