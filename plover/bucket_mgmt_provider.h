// What both bucket management providers share: the settings checks made before anything is sent.
// Internal to plover (bucket_mgmt_provider_core.cc, bucket_mgmt_provider_fl.cc).
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "base/error.h"
#include "plover/bucket_manager.h"

namespace plover::bucket_detail {

// In this order, each an invalid-argument error: an empty name ("Name invalid, must be set."), a
// quota below 100 MiB ("Memory quota invalid, must be greater than 100MB") and an expiry on a
// memcached bucket ("maxExpiry is not supported for memcached buckets").
base::Error checkSettings(const BucketSettings& s);

inline constexpr char kMemcachedReplicas[] = "replicas cannot be used with memcached buckets";

// Whole seconds, the fraction dropped.
inline int64_t wholeSeconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace plover::bucket_detail
