// The ketama continuum of a bucket routed without vBuckets: a ring of MD5 points, 160 per
// key-value server, on which a key's MD5 hash picks the server directly.
//
// Points are made from the endpoints' addresses exactly as the list holds them (scheme prefix
// included for lists built from "nodesExt", host and port only for legacy lists); each point
// names the position of its endpoint in the given list, which is the server and pipeline index.
// Sorting the addresses only fixes the order in which points are generated.
//
// Built once per route configuration and never changed. NodeByKey makes nothing of its own: the
// MD5 digest is fetched once and each thread reuses one digest context. OpenSSL 3.0's MD5 still
// allocates its small state whenever a digest starts, one allocation per lookup. Errors come
// back as the package's internal twins, so base::Is finds ErrCliInternalError.
//
// Thread safety: immutable; any number of threads may route through one continuum at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

struct routeEndpoint;

// One point of the ring.
struct routeKetamaContinuum {
  uint32_t index = 0;  // server index: the endpoint's position in the list
  uint32_t point = 0;  // position on the ring
  friend bool operator==(const routeKetamaContinuum&, const routeKetamaContinuum&) = default;
};

class ketamaContinuum {
 public:
  // No points: IsValid is false and NodeByKey fails.
  ketamaContinuum() = default;

  bool IsValid() const { return !entries_.empty(); }
  // Every point, ascending by point.
  const std::vector<routeKetamaContinuum>& Entries() const { return entries_; }

  // The server of the first point at or above the key's hash, wrapping to the lowest point.
  // ErrCliInternalError on an empty continuum.
  base::Result<int> NodeByKey(std::span<const uint8_t> key) const;
  base::Result<int> NodeByKey(std::string_view key) const {
    return NodeByKey(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }

 private:
  friend ketamaContinuum newKetamaContinuum(const std::vector<routeEndpoint>& serverList);

  std::vector<routeKetamaContinuum> entries_;
};

// The continuum over one key-value endpoint list of a route configuration.
ketamaContinuum newKetamaContinuum(const std::vector<routeEndpoint>& serverList);

}  // namespace quillon
