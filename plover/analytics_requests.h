// What the analytics index manager's statement and REST operations share (analytics_index_manager.cc,
// analytics_links.cc): the REST request to the analytics service (the operation's span and the
// options' defaults are every management provider's, mgmt_rest.h). Internal to plover.
//
// Thread safety: none needed; each value belongs to one operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/io.h"
#include "plover/mgmt.h"
#include "plover/mgmt_rest.h"
#include "plover/tracing.h"
#include "plover/wait_until_ready.h"

namespace plover {

// A REST request to the analytics service with the options' timeout (zero: analyticsTimeout) and
// retry strategy, under the operation's span.
template <class O>
mgmtRequest analyticsRequest(std::string method, std::string path, const O& opts, base::Duration analyticsTimeout,
                             const mgmtOpSpan& span) {
  mgmtRequest req;
  req.Service = ServiceTypeAnalytics;
  req.Method = std::move(method);
  req.Path = std::move(path);
  req.Timeout = opts.Timeout != base::Duration::zero() ? opts.Timeout : analyticsTimeout;
  req.RetryStrategy = opts.RetryStrategy;
  req.parentSpanCtx = span->Context();
  return req;
}

// Closes a reply body; a failure is only logged (debug).
void closeAnalyticsBody(base::ReadCloser& body);

}  // namespace plover
