// vBucket ids and the set of vBuckets a transfer is limited to.
//
// Thread safety: plain values without locks; a value shared between tasks is guarded by its owner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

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

  friend bool operator==(const VBucketFilter&, const VBucketFilter&) = default;

 private:
  std::vector<uint16_t> ids_;  // ascending, no repeats
};

}  // namespace backup::value
