// What the analytics index manager's statement and REST operations share (analytics_index_manager.cc,
// analytics_links.cc): the operation's span, the options' defaults and the REST request to the
// analytics service. Internal to plover.
//
// Thread safety: none needed; each value belongs to one operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/io.h"
#include "plover/mgmt.h"
#include "plover/tracing.h"
#include "plover/wait_until_ready.h"

namespace plover {

// The operation's span for service "management" under parent; ended when this goes.
class mgmtOpSpan {
 public:
  mgmtOpSpan(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent, std::string_view name)
      : span_(tracer.createSpan(parent, name, "management")) {}
  ~mgmtOpSpan() { span_->End(); }
  mgmtOpSpan(const mgmtOpSpan&) = delete;
  mgmtOpSpan& operator=(const mgmtOpSpan&) = delete;
  const std::shared_ptr<RequestSpan>& span() const { return span_; }
  RequestSpan* operator->() const { return span_.get(); }

 private:
  std::shared_ptr<RequestSpan> span_;
};

// The caller's options, or a record of defaults when none were given.
template <class O>
const O& optionsOrDefaults(const O* given) {
  static const O defaults;
  return given ? *given : defaults;
}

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
