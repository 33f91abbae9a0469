// vBucket ids and the set of vBuckets a transfer is limited to. A filter's JSON form is
// {"enabled": not empty, "list": [ids in ascending order]}.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace backup::value {

// vBuckets of a bucket; ids are 0 to MaxVBuckets - 1.
inline constexpr int MaxVBuckets = 1024;

// A set of vBucket ids. The empty set does not limit the transfer: every vBucket passes.
class VBucketFilter {
 public:
  VBucketFilter() = default;
  VBucketFilter(std::initializer_list<uint16_t> ids) : VBucketFilter(std::span<const uint16_t>(ids.begin(), ids.size())) {}
  explicit VBucketFilter(std::span<const uint16_t> ids);

  bool Enabled() const { return !ids_.empty(); }
  // True when the filter is empty or holds id.
  bool Contains(uint16_t id) const;
  // The ids in ascending order.
  const std::vector<uint16_t>& ToSlice() const { return ids_; }
  // The ids in both; when either filter is empty, the other one. An empty intersection is the
  // empty filter, which lets every vBucket pass.
  VBucketFilter Intersection(const VBucketFilter& other) const;

  // "list" is [] for the empty filter.
  void MarshalJSON(base::JsonWriter& w) const;
  // With "enabled" true the filter holds the ids of "list"; with it false or missing the filter is
  // empty whatever "list" holds. An id outside 16 bits fails the read; the filter is kept on failure.
  base::Result<void> UnmarshalJSON(std::string_view raw);

  friend bool operator==(const VBucketFilter&, const VBucketFilter&) = default;

 private:
  std::vector<uint16_t> ids_;  // ascending, no repeats
};

}  // namespace backup::value
