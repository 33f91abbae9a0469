// The views component: reads one view of a design document from the cluster's views service and
// hands the caller a streaming reader over the view's rows, or a ViewError.
//
// It sends GET "/_design/<design document>/<view type>/<view>?<options>" below the views endpoint
// (whose address already ends with the bucket's segment). The options are written as a URL query
// (keys sorted, keys and values escaped; the "?" is written even when there are none). The design
// document, view type and view names are each escaped as one path segment, so that a "/", "?",
// "#" or "%" in a name stays part of it; a name "." or "..", which a URL resolves into another
// path, is refused with an invalid-argument error. No body, no server-side time-out and no retry
// loop of its own: the deadline and the transport's retries are the HTTP component's.
//
// Errors reach the callback, exactly once: a cancellation through the handle as the
// request-cancelled error itself, any other failure inside a ViewError naming the design document
// and the view. The service's error bodies are a JSON list of texts or a JSON object of texts.
//
// Lifetime: after the callback the request's context stays alive while the reader streams the
// body; reading the rows to the end, Close or destroying the reader releases it.
//
// Thread safety: ViewQuery may be called from any thread; each request runs on a worker of the
// component's bounded executor (kHTTPRequestWorkers at once, the others queued), which runs the
// callback. The component holds no mutable state; destroying it waits for the requests still
// queued or running. A reader is used by one caller at a time; only its Close may be called from
// another thread while rows are read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/url.h"
#include "quillon/core/error_records.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/core/row_streamer.h"
#include "quillon/core/tracing.h"
#include "quillon/http/httpcomponent.h"

namespace quillon {

class tracerComponent;

struct ViewQueryOptions {
  std::string DesignDocumentName{};
  std::string ViewType{};  // the client SDK passes "_view"
  std::string ViewName{};
  base::Values Options{};
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};  // null: no retries
  HTTPDeadline Deadline{};                                          // zero: none
  std::string User{};                                               // on whose behalf it runs
  RequestSpanContext TraceContext{};
};

// Rows of a response with status 200, under "rows".
class ViewQueryRowReader {
 public:
  ViewQueryRowReader(std::unique_ptr<queryStreamer> streamer, base::CancelFunc release);
  ViewQueryRowReader(const ViewQueryRowReader&) = delete;
  ViewQueryRowReader& operator=(const ViewQueryRowReader&) = delete;

  // The next row's raw JSON text; none at the end or after an error.
  std::optional<std::string> NextRow();
  // The members other than "rows", as one JSON object; only once NextRow has reported the end.
  base::Result<std::string> MetaData() const;
  base::Error Close();
  base::Error Err() const;

 private:
  releasingRows rows;
};

// Called once with a reader and no error, or no reader and an error.
using ViewQueryCallback = std::function<void(std::unique_ptr<ViewQueryRowReader> reader, const base::Error& err)>;

class viewQueryComponent {
 public:
  // http outlives the component; tracer may be null, else it outlives the component.
  viewQueryComponent(httpComponentInterface& http, const tracerComponent* tracer);
  ~viewQueryComponent();  // waits for the requests queued or running
  viewQueryComponent(const viewQueryComponent&) = delete;
  viewQueryComponent& operator=(const viewQueryComponent&) = delete;

  // The handle cancels the request; never an immediate error.
  base::Result<std::shared_ptr<PendingOp>> ViewQuery(ViewQueryOptions opts, ViewQueryCallback cb);

 private:
  httpComponentInterface& httpComponent;
  const tracerComponent* const tracer;
  base::Executor tasks{kHTTPRequestWorkers};  // the requests; last, so it is joined first
};

std::shared_ptr<viewQueryComponent> newViewQueryComponent(httpComponentInterface& http,
                                                          const tracerComponent* tracer);

// The path of a view request, relative to the views endpoint; an invalid-argument error for a
// name "." or "..".
base::Result<std::string> viewQueryPath(const ViewQueryOptions& opts);

// The error of a response other than 200, from its whole body: the descriptions of a list or an
// object of texts, 401 and 404 classified, and a first description containing "not_found" as a
// missing view whatever the status.
ViewError parseViewQueryError(const httpRequest& req, std::string designDocument, std::string view, int status,
                              std::string_view body);

}  // namespace quillon
