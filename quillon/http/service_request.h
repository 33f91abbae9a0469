// What the analytics and search components share in their send loops: the time-out record of a
// request, and the wait before a granted retry, bounded by the request's deadline.
//
// Thread safety: plain functions; the request is read by its own task only.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "quillon/core/error_records.h"
#include "quillon/core/retry.h"
#include "quillon/http/httpcomponent.h"

namespace quillon {

// An unambiguous time-out of operation, with what the request knows of its attempts.
TimeoutError serviceRequestTimeout(const httpRequest& req, std::string operation,
                                   std::chrono::steady_clock::time_point start);

enum class serviceRetryWait {
  serviceRetryAgain = 0,      // the retry time came: send again
  serviceRetryCancelled = 1,  // the request's context ended first
  serviceRetryDeadline = 2,   // the deadline comes first (or there is none): time out
};

// Waits until at, or until the deadline when that comes first; no deadline counts as one already
// passed, so such a request never waits.
serviceRetryWait waitForServiceRetry(const base::Context& ctx, HTTPDeadline deadline, RetryClock::time_point at);

}  // namespace quillon
