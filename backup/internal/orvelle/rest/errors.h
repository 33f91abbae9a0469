// The errors of the backup module's cluster REST client, for its callers to test: fixed values by
// identity (base::Is), records by type (base::As). Every record answers its text through Error()
// and becomes an error with base::Error::From.
//
// Thread safety: plain immutable values.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace backup::orvelle::rest {

// The most vBuckets per bucket that backup and restore handle (1024 itself is accepted).
inline constexpr uint16_t kMaxSupportedVBuckets = 1024;

// "<resource> '<name>' not found".
struct ErrNotFound {
  std::string resource;
  std::string name;
  std::string Error() const;
};

// "timeout after <timeout> waiting for <action>, please try again later".
struct ErrTimeoutReached {
  std::string action;
  base::Duration timeout{0};
  std::string Error() const;
};

// The cluster's version of a service has no backup/restore endpoint (for `what`, when given).
// service is a Service name ("Analytics", "Query", ...) or "Users".
struct ErrServiceNotSupported {
  std::string service;
  std::string what;
  std::string Error() const;
};

// The cluster refused a bucket's memory quota: below the minimum of 100 MiB, or more than it can
// provision (available, when known, being what it could give).
struct ErrUnsatisfiableRAMQuota {
  std::string name;
  int64_t quota = 0;      // MiB
  int64_t available = 0;  // bytes; 0 when the cluster did not say
  std::string Error() const;
};

inline const base::Error ErrUnsupportedNumberOfVBuckets = base::Error::New(
    "cluster contains buckets with an unsupported number of vBuckets (>" + std::to_string(kMaxSupportedVBuckets) +
    ")");
inline const base::Error ErrStorageModeNotSelected = base::Error::New(
    "target cluster does not have an index storage mode selected, please configure one and retry");
inline const base::Error ErrManifestUpdatedByThirdParty =
    base::Error::New("collection manifest uid has progressed, remote manifest is ahead");

}  // namespace backup::orvelle::rest
