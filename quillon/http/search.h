// The search component: sends one full-text (or vector) search request to an index of the
// cluster's search service and hands the caller a streaming reader over the hits, or a
// SearchError.
//
// The caller builds the whole JSON body. The component refuses what the cluster is known not to
// support (scoped indexes, "knn"): an unknown capability, before the first configuration, lets the
// request through. Before every attempt it sets "ctl"."timeout" to the whole milliseconds left,
// keeping the caller's other "ctl" members, and sends the body to POST "/api/index/<index>/query"
// or, with bucket and scope, "/api/bucket/<b>/scope/<s>/index/<index>/query", every name escaped
// as one path segment. A 429 that names none of the service's rate limits is retried as the
// request's strategy and deadline allow. The body is held as a map of each member's raw JSON text,
// so numbers reach the service exactly as the caller wrote them; a JSON null body starts from an
// empty object.
//
// Errors: a body that is no JSON object, a "ctl" that is no object and a refused capability are
// immediate errors (no callback); everything else reaches the callback exactly once: a
// cancellation through the handle as the request-cancelled error itself, any other failure inside
// a SearchError (a passed deadline as a TimeoutError inside it).
//
// Lifetime: after the callback the request's context stays alive while the reader streams the
// body; reading the hits to the end, Close or destroying the reader releases it.
//
// Thread safety: SearchQuery may be called from any thread; each request runs on a worker of the
// component's bounded executor (kHTTPRequestWorkers at once, the others queued), which runs the
// callback. caps is guarded by capsLock (written on the configuration
// manager's task). Destroying the component unregisters it and waits for the running requests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillon/core/error_records.h"
#include "quillon/core/pendingop.h"
#include "quillon/core/retry.h"
#include "quillon/core/row_streamer.h"
#include "quillon/core/tracing.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/kv/kvmux.h"
#include "quillon/topology/config_watcher.h"

namespace quillon {

class tracerComponent;

// Statuses are the bucket capabilities' CapabilityStatus (kvmux.h).
enum SearchCapability : int {
  SearchCapabilityScopedIndexes = 0,
  SearchCapabilityVectorSearch = 1,
};

struct SearchQueryOptions {
  std::string BucketName{};
  std::string ScopeName{};
  std::string IndexName{};
  std::string Payload{};  // the request body: a JSON object (or null)
  std::shared_ptr<const quillon::RetryStrategy> RetryStrategy{};  // null: no retries
  HTTPDeadline Deadline{};                                          // zero: none
  std::string User{};                                               // on whose behalf it runs
  RequestSpanContext TraceContext{};
};

// Hits of a response with status 200, under "hits".
class SearchRowReader {
 public:
  SearchRowReader(std::unique_ptr<queryStreamer> streamer, base::CancelFunc release);
  SearchRowReader(const SearchRowReader&) = delete;
  SearchRowReader& operator=(const SearchRowReader&) = delete;

  // The next hit's raw JSON text; none at the end or after an error.
  std::optional<std::string> NextRow();
  // The members other than the hits, as one JSON object; only once NextRow has reported the end.
  base::Result<std::string> MetaData() const;
  base::Error Close();
  base::Error Err() const;

 private:
  releasingRows rows;
};

// Called once with a reader and no error, or no reader and an error.
using SearchQueryCallback = std::function<void(std::unique_ptr<SearchRowReader> reader, const base::Error& err)>;

class searchQueryComponent final : public routeConfigWatcher {
 public:
  // Use newSearchQueryComponent. http and cfgMgr outlive the component; tracer may be null, else
  // it outlives the component.
  searchQueryComponent(httpComponentInterface& http, configManager& cfgMgr, const tracerComponent* tracer);
  ~searchQueryComponent() override;  // unregisters, then waits for the requests queued or running
  searchQueryComponent(const searchQueryComponent&) = delete;
  searchQueryComponent& operator=(const searchQueryComponent&) = delete;

  void OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) override;
  // A capability not recorded reads as unsupported.
  CapabilityStatus capabilityStatus(SearchCapability cap) const;

  base::Result<std::shared_ptr<PendingOp>> SearchQuery(SearchQueryOptions opts, SearchQueryCallback cb);

 private:
  httpComponentInterface& httpComponent;
  configManager& cfgMgr;
  const tracerComponent* const tracer;
  std::map<SearchCapability, CapabilityStatus> caps;
  mutable std::shared_mutex capsLock;  // guards caps
  base::Executor tasks{kHTTPRequestWorkers};  // the requests; last, so it is joined first
};

std::unique_ptr<searchQueryComponent> newSearchQueryComponent(httpComponentInterface& http, configManager& cfgMgr,
                                                              const tracerComponent* tracer);

// The error of a response other than 200 from its status and body: the body's "error" text (empty
// when the body is no JSON object) and the error the status classifies.
struct searchErrorParse {
  std::string errorText;
  base::Error classified;
};
searchErrorParse parseSearchError(int status, std::string_view body);

}  // namespace quillon
