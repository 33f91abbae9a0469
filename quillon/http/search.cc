/*
 * Runs full-text search requests in background tasks and reports the outcome through a callback.
 * SearchQuery parses the caller's payload, checks it against the cluster's capabilities and starts
 * a task; the task sends through sendServiceRequest, whose hooks build the body and turn failures
 * into SearchError values, then wraps a good response in a SearchRowReader. A shared searchRun
 * carries the payload, request and start time from the calling thread to the task. Capability
 * states come from route configs and are guarded by capsLock. Errors found before the task starts
 * are returned directly; later ones go to the callback.
 */
#include "quillon/http/search.h"

#include <chrono>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/url.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"
#include "quillon/core/row_streamer.h"
#include "quillon/http/raw_payload.h"
#include "quillon/http/service_request.h"
#include "quillon/kv/tracer_component.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// The error body as read: "error" matched without regard to case.
struct jsonSearchErrorBody {
  std::string error;
  static constexpr auto kFields = std::make_tuple(base::F("Error", &jsonSearchErrorBody::error, "error"));
};

const base::Error errSearch = base::Error::New("search error");

// Matches by substring, so the limit's name may stand anywhere in the service's message. The
// answer separates a 429 for an exceeded limit, which is not retried, from other 429 responses,
// which are retryable.
bool namesRateLimit(std::string_view text) {
  for (std::string_view limit : {"num_concurrent_requests", "num_queries_per_min", "ingress_mib_per_min",
                                 "egress_mib_per_min"}) {
    if (text.find(limit) != std::string_view::npos) return true;
  }
  return false;
}

// One request's state across the attempts of its send loop.
struct searchRun {
  std::shared_ptr<httpRequest> req;
  RawPayload payload;
  RawPayload ctl;
  std::string indexName;
  base::RawMessage query;
  Clock::time_point start;

  // With withRequest false, the endpoint and retry fields keep their defaults, for failures that
  // belong to no attempt. With it true, req must already be set.
  SearchError record(base::Error inner, bool withRequest = true) const {
    SearchError rec;
    rec.InnerError = std::move(inner);
    rec.IndexName = indexName;
    rec.Query = query;
    if (withRequest) {
      rec.Endpoint = req->Endpoint;
      rec.RetryReasons = req->RetryReasons();
      rec.RetryAttempts = req->RetryAttempts();
    }
    return rec;
  }

  // A status of 0 means there is no HTTP response to report, as with a timeout or a body that
  // could not be encoded.
  base::Error wrap(base::Error inner, int status = 0, bool withRequest = true) const {
    SearchError rec = record(std::move(inner), withRequest);
    rec.HTTPResponseCode = status;
    return MakeError(std::move(rec));
  }

  base::Error timeout(bool withRequest) const {
    return wrap(MakeError(serviceRequestTimeout(*req, "SearchQuery", start)), 0, withRequest);
  }

  // The error of a response other than 200; the body is read whole and closed.
  base::Error errorResponse(HTTPResponse& resp) const {
    // The body has to be read before it is closed. If reading fails, the error is still built: the
    // text stays empty and the status alone decides the classification.
    base::Result<std::string> body = ReadAllHTTPBody(*resp.Body);
    std::ignore = resp.Body->Close();
    searchErrorParse parsed = parseSearchError(resp.StatusCode, body ? std::string_view(*body) : std::string_view());
    SearchError rec = record(std::move(parsed.classified));
    rec.HTTPResponseCode = resp.StatusCode;
    rec.ErrorText = std::move(parsed.errorText);
    return MakeError(std::move(rec));
  }
};

// Serves refusals made before any request exists, so only the inner error is filled in.
base::Error immediate(base::Error inner) {
  SearchError rec;
  rec.InnerError = std::move(inner);
  return MakeError(std::move(rec));
}

}  // namespace

// Classifies a failed response by its status and, for 400 and 429, by the service's error text as
// well. A body that is empty or does not decode leaves errorText empty, so those two statuses then
// stay at the general errSearch.
searchErrorParse parseSearchError(int status, std::string_view body) {
  searchErrorParse out;
  jsonSearchErrorBody doc;
  if (!body.empty() && base::Unmarshal(body, doc)) out.errorText = std::move(doc.error);
  // Later matching lines override earlier ones.
  base::Error err = errSearch;
  if (status == 500) err = errInternalServerFailure;
  if (status == 401 || status == 403) err = errAuthenticationFailure;
  // A 400 whose text contains "index not found" becomes errIndexNotFound; a 400 with other text
  // remains errSearch.
  if (status == 400 && out.errorText.find("index not found") != std::string::npos) err = errIndexNotFound;
  if (status == 429 && namesRateLimit(out.errorText)) err = errRateLimitedFailure;
  out.classified = std::move(err);
  return out;
}

// ---- SearchRowReader

SearchRowReader::SearchRowReader(std::unique_ptr<queryStreamer> s, base::CancelFunc releaseRequest)
    : rows(std::move(s), std::move(releaseRequest)) {}

std::optional<std::string> SearchRowReader::NextRow() { return rows.NextRow(); }

base::Result<std::string> SearchRowReader::MetaData() const { return rows.MetaData(); }

base::Error SearchRowReader::Close() { return rows.Close(); }

base::Error SearchRowReader::Err() const { return rows.Streamer().Err(); }

// ---- searchQueryComponent

searchQueryComponent::searchQueryComponent(httpComponentInterface& http, configManager& mgr,
                                           const tracerComponent* tr)
    : httpComponent(http),
      cfgMgr(mgr),
      tracer(tr),
      caps{{SearchCapabilityScopedIndexes, CapabilityStatusUnknown},
           {SearchCapabilityVectorSearch, CapabilityStatusUnknown}} {
  // Registered in the constructor body, after caps has been filled, so a config delivered from
  // here on finds the map ready.
  cfgMgr.AddConfigWatcher(this);
}

searchQueryComponent::~searchQueryComponent() {
  // The watcher is removed first so that configs stop arriving, then the running tasks are waited
  // for, because they use this object's httpComponent. Destruction therefore blocks until
  // outstanding requests have ended.
  cfgMgr.RemoveConfigWatcher(this);
  tasks.Wait();
}

std::unique_ptr<searchQueryComponent> newSearchQueryComponent(httpComponentInterface& http, configManager& cfgMgr,
                                                              const tracerComponent* tracer) {
  return std::make_unique<searchQueryComponent>(http, cfgMgr, tracer);
}

void searchQueryComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  // A null config leaves the last known states in place. Otherwise both lookups are done before
  // the lock is taken, so readers are held up only for the two assignments.
  if (!cfg) return;
  auto status = [&](std::string_view capability) {
    return cfg->ContainsClusterCapability(1, "search", capability) ? CapabilityStatusSupported
                                                                    : CapabilityStatusUnsupported;
  };
  const CapabilityStatus vector = status("vectorSearch");
  const CapabilityStatus scoped = status("scopedSearchIndex");
  std::unique_lock l(capsLock);
  caps[SearchCapabilityVectorSearch] = vector;
  caps[SearchCapabilityScopedIndexes] = scoped;
}

// Both capabilities start as unknown, and callers refuse only on unsupported, so queries issued
// before the first config are let through.
CapabilityStatus searchQueryComponent::capabilityStatus(SearchCapability cap) const {
  std::shared_lock l(capsLock);
  auto it = caps.find(cap);
  return it == caps.end() ? CapabilityStatusUnsupported : it->second;
}

// A refused query returns its error and never calls cb. Once the task has started, cb is called
// once, with either a reader or an error, and that can happen before this function has returned
// the handle.
base::Result<std::shared_ptr<PendingOp>> searchQueryComponent::SearchQuery(SearchQueryOptions opts,
                                                                            SearchQueryCallback cb) {
  std::optional<opTelemetryHandler> handler;
  if (tracer != nullptr) handler.emplace(tracer->StartTelemeteryHandler("fts", "SearchQuery", opts.TraceContext));
  auto finish = [handler] {
    if (handler) handler->Finish();
  };
  // Ends the telemetry as well as returning the error. It refers to finish, which is moved into
  // the task below, so it must not be called after that point.
  auto refuse = [&](base::Error inner) -> base::Result<std::shared_ptr<PendingOp>> {
    finish();
    return std::unexpected(immediate(std::move(inner)));
  };

  auto run = std::make_shared<searchRun>();
  base::Result<RawPayload> decoded = RawPayload::Parse(opts.Payload);
  // The JSON null has no members: it starts from an empty object.
  if (!decoded && base::Is(decoded.error(), ErrPayloadNull)) decoded = RawPayload();
  if (!decoded) return refuse(wrapError(decoded.error(), "expected a JSON payload"));
  run->payload = std::move(*decoded);

  // Parsed up front so that a ctl that is not an object is refused before sending, and so that the
  // body hook can set the timeout beside the caller's other ctl members.
  if (const std::string* ctl = run->payload.Raw("ctl")) {
    base::Result<RawPayload> ctlMembers = RawPayload::Parse(*ctl);
    // A null "ctl" is no map either: the service would not read it as one.
    if (!ctlMembers) return refuse(wrapError(errInvalidArgument, "expected ctl to be a map"));
    run->ctl = std::move(*ctlMembers);
  }

  // Both names are needed for the scoped form. Bucket b, scope s and index i give
  // /api/bucket/b/scope/s/index/i/query; with either name empty the path is /api/index/i/query.
  const bool scoped = !opts.BucketName.empty() && !opts.ScopeName.empty();
  if (scoped && capabilityStatus(SearchCapabilityScopedIndexes) ==
                    CapabilityStatusUnsupported) {
    return refuse(wrapError(errFeatureNotAvailable, "scoped search indexes are not supported by this cluster version"));
  }
  if (run->payload.Has("knn") && capabilityStatus(SearchCapabilityVectorSearch) ==
                                     CapabilityStatusUnsupported) {
    return refuse(wrapError(errFeatureNotAvailable, "vector search is not supported by this cluster version"));
  }

  // Copied so that SearchError can show the query as the caller wrote it; it stays empty when the
  // payload has none.
  if (const std::string* query = run->payload.Raw("query")) run->query.bytes = *query;
  run->indexName = opts.IndexName;
  const std::string path =
      scoped ? "/api/bucket/" + base::PathEscape(opts.BucketName) + "/scope/" + base::PathEscape(opts.ScopeName) +
                   "/index/" + base::PathEscape(opts.IndexName) + "/query"
             : "/api/index/" + base::PathEscape(opts.IndexName) + "/query";

  // The cancel function is shared by the request, the task's failure path and the reader, so
  // whichever ends the work can release the context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<httpRequest>();
  req->Service = FtsService;
  req->Method = "POST";
  req->Path = path;
  req->IsIdempotent = true;
  req->Deadline = opts.Deadline;
  req->RetryStrategy = std::move(opts.RetryStrategy);
  req->RootTraceContext = handler ? handler->RootContext() : opts.TraceContext;
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = std::move(opts.User);
  run->req = req;
  // Taken before the task is queued, so a timeout error also counts the time spent waiting for the
  // task to start.
  run->start = Clock::now();

  tasks.Go([this, run, cancel = cancel, cb = std::move(cb), finish = std::move(finish)] {
    // The hooks capture the task's locals by reference, so they are valid only while this task
    // body runs.
    const serviceRequestHooks hooks{
        .body = [&](std::optional<base::Duration> left) -> base::Result<std::string> {
          auto unencodable = [&](const base::Error& err) {
            return std::unexpected(run->wrap(wrapError(err, "failed to produce payload"), 0, false));
          };
          // With 2.5 seconds left, ctl gets "timeout":2500, replacing a timeout set by the caller
          // or by an earlier call of this hook. Without a deadline, ctl is sent with the members
          // and values the caller gave.
          if (left) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
            run->ctl.SetRaw("timeout", std::to_string(ms));
            base::Result<std::string> ctl = run->ctl.Encode();
            if (!ctl) return unencodable(ctl.error());
            run->payload.SetRaw("ctl", std::move(*ctl));
          }
          base::Result<std::string> body = run->payload.Encode();
          if (!body) return unencodable(body.error());
          return body;
        },
        // A deadline found passed before a send names no attempt; one met in a retry wait does.
        .timeout = [&](bool retryWait) { return run->timeout(retryWait); },
        .dispatchFailure = [&](base::Error err) { return run->wrap(std::move(err)); },
        .failedAnswer = [&](HTTPResponse& resp) -> std::pair<base::Error, const RetryReason*> {
          base::Error err = run->errorResponse(resp);
          // A 429 naming num_queries_per_min is classified as rate limited and gets no retry
          // reason; a 429 with unrecognised or unreadable text gets
          // SearchTooManyRequestsRetryReason.
          const bool retryable = resp.StatusCode == 429 && !base::Is(err, ErrRateLimitedFailure);
          return {err, retryable ? &SearchTooManyRequestsRetryReason : nullptr};
        },
    };
    auto fail = [&](base::Error err) {
      cancel();
      finish();
      cb(nullptr, err);
    };
    base::Result<HTTPResponse> resp = sendServiceRequest(httpComponent, run->req, hooks);
    if (!resp) return fail(resp.error());
    base::Result<std::unique_ptr<queryStreamer>> streamer = newQueryStreamer(std::move(resp->Body), "hits");
    // Only the body was moved out of the response, so its status can still be reported here.
    if (!streamer) return fail(run->wrap(streamer.error(), resp->StatusCode));
    finish();
    // The context is not cancelled on success, since rows are still to be read from the body;
    // cancel passes to the reader, which takes over releasing the request.
    cb(std::make_unique<SearchRowReader>(std::move(*streamer), cancel), {});
  });
  // The task keeps its own reference through run, so the request outlives a handle the caller
  // drops.
  return std::shared_ptr<PendingOp>(req);
}

}  // namespace quillon
