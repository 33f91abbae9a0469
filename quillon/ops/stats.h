// statsComponent: the key-value STAT command across the cluster. Stats sends one persistent STAT
// request per target server, pinned to that server's address, collects each server's stream of
// statistics (ended by a response with empty key and value) and calls back once with every
// server's result; each server carries its own first error, the call itself never fails once
// started.
//
// Thread safety: any thread may call Stats. Responses of different servers arrive on their
// connections' threads; one lock per call (statsLock) serialises the handling, the counting and
// the result map, and the final callback runs after it is released, on the thread that handled
// the last server (the caller's, when that one failed to dispatch or there was none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/core/tracing.h"
#include "quillon/kv/dispatch.h"
#include "quillon/ops/crud.h"

namespace quillon {

class tracerComponent;

// Which servers a Stats call asks; VBucketIDStatsTarget is the only kind accepted.
class StatsTarget {
 public:
  virtual ~StatsTarget() = default;
};

// The server that holds the vBucket's active copy.
class VBucketIDStatsTarget final : public StatsTarget {
 public:
  explicit VBucketIDStatsTarget(uint16_t vbID) : VbID(vbID) {}
  uint16_t VbID = 0;
};

struct StatsOptions {
  std::string Key{};  // the statistics group; empty: the default one
  std::shared_ptr<const StatsTarget> Target{};  // none: every server
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};
  OpDeadline Deadline{};
  std::string User{};
  RequestSpanContext TraceContext{};
};

struct SingleServerStats {
  // Repeated names concatenate their values in arrival order.
  std::map<std::string, std::string> Stats;
  std::vector<memd::Bytes> StatsKeys;    // every statistic's raw key, in arrival order
  std::vector<memd::Bytes> StatsChunks;  // and its raw value
  base::Error Error;                     // the server's first error
};

struct StatsResult {
  std::map<std::string, SingleServerStats> Servers;  // by address (host:port)
};

// The most statistics one server's stream may bring. A server's largest groups list a few dozen
// statistics for each of its 1,024 vBuckets, some tens of thousands in all; 2^20 keeps twenty
// times that whole and bounds a stream that never sends its end, which would otherwise grow until
// memory runs out. A stream past it ends with that server's error (errProtocol) and keeps what it
// brought.
inline constexpr std::size_t statsMaxPerServer = std::size_t{1} << 20;
// And the most bytes of keys and values: each packet may be near the body limit, so the count
// alone does not bound the memory. 64 MiB is far above any group's whole text.
inline constexpr std::size_t statsMaxBytesPerServer = std::size_t{64} << 20;

// The error is always none: failures belong to the servers.
using StatsCallback = std::function<void(const StatsResult* result, const base::Error& err)>;

class statsComponent {
 public:
  // mux and tracer must outlive the component.
  statsComponent(dispatcher* mux, const tracerComponent* tracer, std::shared_ptr<const RetryStrategy> defaultRetryStrategy);

  OpResult Stats(StatsOptions opts, StatsCallback cb) const;

 private:
  dispatcher* mux_;
  const tracerComponent* tracer_;
  std::shared_ptr<const RetryStrategy> defaultRetryStrategy_;
};

}  // namespace quillon
