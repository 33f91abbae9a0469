/*
 * Runs each view query as a GET on the component's executor and reports through the callback,
 * either with a reader over "rows" or with an error. The path is built on the caller's thread, but
 * a bad one is carried into the task and reported there. Sending goes through sendServiceRequest
 * with hooks that never ask for a retry. The request's cancel function is called on failure and
 * handed to the reader on success, since the context must outlive the callback while rows stream.
 */
#include "quillon/http/views.h"

#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "fmt/format.h"
#include "quillon/core/errors.h"
#include "quillon/core/row_streamer.h"
#include "quillon/http/service_request.h"
#include "quillon/kv/tracer_component.h"

namespace quillon {

namespace {

// The inner error when neither the status nor the first message classifies the failure.
const base::Error errView = base::Error::New("view error");

}  // namespace

// Dots are not changed by escaping, so a name of "." or ".." would remain a relative path step and
// could lead out of the design document's path; such names are refused instead.
base::Result<std::string> viewQueryPath(const ViewQueryOptions& opts) {
  for (const std::string* name : {&opts.DesignDocumentName, &opts.ViewType, &opts.ViewName}) {
    if (*name == "." || *name == "..")
      return std::unexpected(
          wrapError(errInvalidArgument, fmt::format("a view path segment cannot be {}", base::Quote(*name))));
  }
  return fmt::format("/_design/{}/{}/{}?{}", base::PathEscape(opts.DesignDocumentName),
                     base::PathEscape(opts.ViewType), base::PathEscape(opts.ViewName), opts.Options.Encode());
}

// Accepts a JSON array of messages or an object of strings; any other body leaves Errors empty.
// For {"error":"not_found","reason":"missing"} the keys become SourceNode, the first message is
// "not_found", and the result is errViewNotFound whatever the status.
ViewError parseViewQueryError(const httpRequest& req, std::string designDocument, std::string view, int status,
                              std::string_view body) {
  ViewError rec;
  std::vector<std::string> list;
  std::map<std::string, std::string> object;
  if (base::Unmarshal(body, list)) {
    for (std::string& msg : list) rec.Errors.push_back({.SourceNode = {}, .Message = std::move(msg)});
  } else if (base::Unmarshal(body, object)) {
    // The map yields its entries in key order, not body order, and that decides which message is
    // the first one tested below.
    for (auto& [node, msg] : object) rec.Errors.push_back({.SourceNode = node, .Message = std::move(msg)});
  }

  base::Error classified;
  if (status == 401) classified = errAuthenticationFailure;
  if (status == 404) classified = errViewNotFound;
  // Runs after the status checks and so overrides them: a 401 whose first message contains
  // "not_found" ends as errViewNotFound.
  if (!rec.Errors.empty() && rec.Errors.front().Message.find("not_found") != std::string::npos)
    classified = errViewNotFound;

  if (classified) {
    rec.InnerError = classified;
  } else {
    rec.InnerError = errView;
    // The raw body is kept only for unclassified failures.
    rec.ErrorText = std::string(body);
  }
  rec.Endpoint = req.Endpoint;
  rec.RetryAttempts = req.RetryAttempts();
  rec.RetryReasons = req.RetryReasons();
  rec.HTTPResponseCode = status;
  rec.DesignDocumentName = std::move(designDocument);
  rec.ViewName = std::move(view);
  return rec;
}

// ---- ViewQueryRowReader

ViewQueryRowReader::ViewQueryRowReader(std::unique_ptr<queryStreamer> s, base::CancelFunc releaseRequest)
    : rows(std::move(s), std::move(releaseRequest)) {}

std::optional<std::string> ViewQueryRowReader::NextRow() { return rows.NextRow(); }

base::Result<std::string> ViewQueryRowReader::MetaData() const { return rows.MetaData(); }

base::Error ViewQueryRowReader::Close() { return rows.Close(); }

base::Error ViewQueryRowReader::Err() const { return rows.Streamer().Err(); }

// ---- viewQueryComponent

viewQueryComponent::viewQueryComponent(httpComponentInterface& http, const tracerComponent* tracerComp)
    : httpComponent(http), tracer(tracerComp) {}

// Running tasks use this component and its HTTP component, so they must finish before the members
// go.
viewQueryComponent::~viewQueryComponent() { tasks.Wait(); }

std::shared_ptr<viewQueryComponent> newViewQueryComponent(httpComponentInterface& http,
                                                          const tracerComponent* tracer) {
  return std::make_shared<viewQueryComponent>(http, tracer);
}

// Returns a handle even for a bad path. The callback runs on a worker and may do so before this
// call has returned.
base::Result<std::shared_ptr<PendingOp>> viewQueryComponent::ViewQuery(ViewQueryOptions opts, ViewQueryCallback cb) {
  std::optional<opTelemetryHandler> handler;
  if (tracer != nullptr) handler.emplace(tracer->StartTelemeteryHandler("capi", "ViewQuery", opts.TraceContext));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<httpRequest>();
  req->Service = CapiService;
  req->Method = "GET";
  base::Result<std::string> path = viewQueryPath(opts);
  base::Error badPath = path ? base::Error() : path.error();
  // Empty for a bad path; the task fails on badPath before anything is sent.
  req->Path = path.value_or("");
  req->IsIdempotent = true;
  req->Deadline = opts.Deadline;
  req->RetryStrategy = std::move(opts.RetryStrategy);
  req->RootTraceContext = handler ? handler->RootContext() : opts.TraceContext;
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = std::move(opts.User);

  tasks.Go([this, req, cancel = cancel, handler = std::move(handler), ddoc = std::move(opts.DesignDocumentName),
            view = std::move(opts.ViewName), badPath = std::move(badPath), cb = std::move(cb)]() mutable {
    auto finish = [&] {
      if (handler) handler->Finish();
    };
    // The callback comes last, after the context is released and the span is finished, so caller
    // code runs with nothing left open.
    auto fail = [&](base::Error err) {
      cancel();
      finish();
      cb(nullptr, err);
    };
    // The record for failures that have no error body to parse; status 0 means there was no
    // answer.
    auto record = [&](base::Error inner, int status) {
      ViewError rec;
      rec.InnerError = std::move(inner);
      rec.Endpoint = req->Endpoint;
      rec.RetryAttempts = req->RetryAttempts();
      rec.RetryReasons = req->RetryReasons();
      rec.HTTPResponseCode = status;
      rec.DesignDocumentName = ddoc;
      rec.ViewName = view;
      return MakeError(std::move(rec));
    };

    // Reported through the callback, like every other failure of a view query.
    if (badPath) return fail(record(badPath, 0));

    // No body, no time-out of its own and no retry: the deadline is the HTTP component's.
    const serviceRequestHooks hooks{
        .body = [](std::optional<base::Duration>) -> base::Result<std::string> { return std::string(); },
        .timeout = {},
        .dispatchFailure = [&](base::Error err) { return record(std::move(err), 0); },
        .failedAnswer = [&](HTTPResponse& resp) -> std::pair<base::Error, const RetryReason*> {
          base::Result<std::string> body = ReadAllHTTPBody(*resp.Body);
          std::ignore = resp.Body->Close();
          return {MakeError(parseViewQueryError(*req, ddoc, view, resp.StatusCode, body ? *body : std::string())),
                  nullptr};
        },
    };
    // The hooks refer to locals of this task, which works because the call returns only when the
    // loop is over.
    base::Result<HTTPResponse> resp = sendServiceRequest(httpComponent, req, hooks);
    // The hooks have already built the ViewError, while a cancellation passes through bare;
    // wrapping here would change both.
    if (!resp) return fail(resp.error());

    const int status = resp->StatusCode;
    base::Result<std::unique_ptr<queryStreamer>> streamer = newQueryStreamer(std::move(resp->Body), "rows");
    if (!streamer) return fail(record(streamer.error(), status));
    // The span ends once the rows are ready to be read, not when they have been read.
    finish();
    // cancel is passed on and not called: ending the context here would cut off the body that the
    // reader still has to stream.
    cb(std::make_unique<ViewQueryRowReader>(std::move(*streamer), cancel), {});
  });
  // The handle is the request itself, so it shares the context that the task runs under.
  return std::shared_ptr<PendingOp>(req);
}

}  // namespace quillon
