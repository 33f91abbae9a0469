// The request-and-retry loop that the query, analytics, search and views components share, with
// the time-out record of a request and the wait before a granted retry, bounded by its deadline.
//
// sendServiceRequest sends one logical request through the HTTP component until an answer of
// status 200, which it hands back with its body unread; what differs between the services (the
// body of each send with the time left written into it, the reading of a failed answer and the
// retry reason it asks for, the error records) comes from the service's serviceRequestHooks.
//
// Thread safety: plain functions; the request is run by its own task only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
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

// What one service makes of its sends and answers.
struct serviceRequestHooks {
  // The body of the next send, given the time left until the request's deadline (none without a
  // deadline; always more than zero). An error ends the loop as it is.
  std::function<base::Result<std::string>(std::optional<base::Duration> left)> body;
  // The service's record of a time-out: the deadline found passed before a send (retryWait false)
  // or reached during the wait before a retry. Empty: the loop leaves the deadline to the HTTP
  // component and sends even when it has passed (then the hooks never ask for a retry).
  std::function<base::Error(bool retryWait)> timeout;
  // The service's record of a dispatch failure other than a cancellation.
  std::function<base::Error(base::Error err)> dispatchFailure;
  // An answer other than 200: its error (the body read and closed) and the retry reason it asks
  // for, null when it is final.
  std::function<std::pair<base::Error, const RetryReason*>(HTTPResponse& resp)> failedAnswer;
};

// Sends req (configuration check on) until an answer of status 200 arrives, which is returned with
// its body unread. A failed answer whose reason retry orchestration grants is sent again after the
// wait, with a fresh body; otherwise its error is returned. A cancellation of the request, also one
// that cut a failed answer's body short, ends it with the request-cancelled error itself.
base::Result<HTTPResponse> sendServiceRequest(httpComponentInterface& http, const std::shared_ptr<httpRequest>& req,
                                              const serviceRequestHooks& hooks);

}  // namespace quillon
