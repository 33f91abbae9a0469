// The analytics component: sends one request of the analytics query language to the cluster's
// analytics service and hands the caller a streaming reader over its result rows, or an
// AnalyticsError.
//
// The caller builds the whole JSON body. The component reads "statement", "client_context_id" and
// "readonly" from it (a member of another type counts as absent), sets "timeout" to the time left
// before every attempt, sends it to POST "/query/service" with "Analytics-Priority" always set
// ("0" included), retries the service's temporary failures (first error code 23000, 23003 or
// 23007) as the request's strategy and deadline allow, and classifies the service's errors by the
// first error code. The body is held as a map of each member's raw JSON text, so numbers reach the
// service exactly as the caller wrote them; a JSON null body starts from an empty object.
//
// Errors: a body that is no JSON object (or null) is the immediate error; everything else reaches
// the callback, exactly once: a cancellation through the handle as the request-cancelled error
// itself, any other failure inside an AnalyticsError (a passed deadline as a TimeoutError inside
// it). A request without a deadline is never retried: its retry wait finds the deadline passed.
//
// Lifetime: after the callback the request's context stays alive while the reader streams the
// body; reading the rows to the end, Close or destroying the reader releases it and the
// connection.
//
// Thread safety: AnalyticsQuery may be called from any thread; each request runs on a worker of
// the component's bounded executor (kHTTPRequestWorkers at once, the others queued), which runs
// the callback. The component holds no mutable state; destroying it waits for the requests still
// queued or running. A reader is used by one caller at a time; only its Close may be called
// from another thread while rows are read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillon/core/error_records.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/core/row_streamer.h"
#include "quillon/core/tracing.h"
#include "quillon/http/httpcomponent.h"

namespace quillon {

class tracerComponent;

struct AnalyticsQueryOptions {
  std::string Payload{};  // the request body: a JSON object (or null)
  int Priority = 0;       // sent as "Analytics-Priority"
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};  // null: no retries
  HTTPDeadline Deadline{};                                          // zero: none
  std::string User{};                                               // on whose behalf it runs
  RequestSpanContext TraceContext{};
};

// Rows of a response with status 200, under "results".
class AnalyticsRowReader {
 public:
  AnalyticsRowReader(std::unique_ptr<queryStreamer> streamer, std::string statement, int statusCode,
                     base::CancelFunc release);
  AnalyticsRowReader(const AnalyticsRowReader&) = delete;
  AnalyticsRowReader& operator=(const AnalyticsRowReader&) = delete;

  // The next row's raw JSON text; none at the end or after an error.
  std::optional<std::string> NextRow();
  // The members other than the rows, as one JSON object; only once NextRow has reported the end.
  base::Result<std::string> MetaData() const;
  base::Error Close();
  // The stream's error; else the metadata's error; else the errors the metadata reports, as an
  // AnalyticsError; else nil.
  base::Error Err() const;

 private:
  releasingRows rows;
  const std::string statement;
  const int statusCode;
};

// Called once with a reader and no error, or no reader and an error.
using AnalyticsQueryCallback = std::function<void(std::unique_ptr<AnalyticsRowReader> reader, const base::Error& err)>;

class analyticsQueryComponent {
 public:
  // Use newAnalyticsQueryComponent. http outlives the component; tracer may be null, else it
  // outlives the component.
  analyticsQueryComponent(httpComponentInterface& http, const tracerComponent* tracer);
  ~analyticsQueryComponent();  // waits for the requests queued or running
  analyticsQueryComponent(const analyticsQueryComponent&) = delete;
  analyticsQueryComponent& operator=(const analyticsQueryComponent&) = delete;

  // The handle cancels the request; an immediate error only for a body that is no JSON object.
  base::Result<std::shared_ptr<PendingOp>> AnalyticsQuery(AnalyticsQueryOptions opts, AnalyticsQueryCallback cb);

 private:
  httpComponentInterface& httpComponent;
  const tracerComponent* const tracer;
  base::Executor tasks{kHTTPRequestWorkers};  // the requests; last, so it is joined first
};

std::unique_ptr<analyticsQueryComponent> newAnalyticsQueryComponent(httpComponentInterface& http,
                                                                    const tracerComponent* tracer);

// The service's error list in a body, read: its raw text (only when nothing was classified and
// the member is there), its entries in order, and the error the first entry's code classifies
// (nil when none matches). All empty when the body is no JSON object; no entries when the list
// does not decode.
struct analyticsErrorParse {
  std::string errorText;
  std::vector<AnalyticsErrorDesc> errors;
  base::Error classified;
};
analyticsErrorParse parseAnalyticsError(std::string_view body);

}  // namespace quillon
