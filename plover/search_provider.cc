// Search over the core client: the public entries of Cluster, and the core provider's request
// build.
#include <memory>
#include <string>
#include <utility>

#include "plover/errors.h"
#include "plover/providers_core.h"
#include "plover/query_rows.h"
#include "plover/search_options.h"
#include "plover/search_result.h"

namespace plover {

namespace {

// The SearchError of a request that could not be built: its inner error "<message>: <cause>".
base::Error searchBuildError(std::string message, base::Error cause, AnyValue query) {
  SearchError e;
  e.InnerError = MakeError(wrappedError{std::move(message), std::move(cause)});
  e.Query = std::move(query);
  return MakeError(std::move(e));
}

// The span "search" with "db.operation" and, for a scope, "db.name" and "db.orvelle.scope"; ended
// when this goes.
class searchSpan {
 public:
  // The parent may come from the options, so the search nests under the caller's span. A null
  // scope, as SearchQuery passes, leaves the two scope attributes off.
  searchSpan(const tracerWrapper& tracer, const std::shared_ptr<RequestSpan>& parent, const std::string& indexName,
             const keyspace* scope)
      : span_(tracer.createSpan(parent, "search", "search")) {
    span_->SetAttribute("db.operation", indexName);
    if (scope) {
      span_->SetAttribute("db.name", scope->bucketName);
      span_->SetAttribute("db.orvelle.scope", scope->scopeName);
    }
  }
  // Ends the span on every return from run, failures included. On success that is when the reader
  // has been opened, so reading the rows is not part of the span.
  ~searchSpan() { span_->End(); }
  searchSpan(const searchSpan&) = delete;
  searchSpan& operator=(const searchSpan&) = delete;
  const std::shared_ptr<RequestSpan>& span() const { return span_; }

 private:
  std::shared_ptr<RequestSpan> span_;
};

}  // namespace

base::Error checkSearchRequest(const SearchRequest& r) {
  if (!r.SearchQuery.present() && !r.VectorSearch) return makeInvalidArgumentsError("the search request cannot be empty");
  return {};
}

base::Result<SearchResult> searchProviderCore::Search(const keyspace* scope, const std::string& indexName,
                                                      const SearchRequest& request, const SearchOptions& opts) {
  // A request with only a vector search still sends a text query, one that matches nothing, so the
  // text side adds no hits of its own. Static, so the reference taken below stays valid.
  static const search::Query matchNone = search::MatchNoneQuery();
  const search::Query& query = request.SearchQuery.present() ? request.SearchQuery : matchNone;
  return run(scope, indexName, &query, request.VectorSearch ? &*request.VectorSearch : nullptr, true, opts);
}

base::Result<SearchResult> searchProviderCore::SearchQuery(const std::string& indexName, const search::Query& query,
                                                           const SearchOptions& opts) {
  // An absent query becomes null, which run refuses because there is no vector search either.
  return run(nullptr, indexName, query.present() ? &query : nullptr, nullptr, false, opts);
}

base::Result<SearchResult> searchProviderCore::run(const keyspace* scope, const std::string& indexName,
                                                   const search::Query* query, const vector::Search* vectorSearch,
                                                   bool showRequest, const SearchOptions& opts) {
  if (query == nullptr && vectorSearch == nullptr) {
    return std::unexpected(makeInvalidArgumentsError("must specify either a search query or a vector search"));
  }
  searchSpan span(*tracer, opts.ParentSpan, indexName, scope);
  // The deadline is fixed before the body is built, so time spent encoding counts against the
  // search's time-out.
  const base::Duration timeout = opts.Timeout != base::Duration::zero() ? opts.Timeout : timeouts.SearchTimeout;
  const quillon::HTTPDeadline deadline = deadlineAfter(timeout);
  std::shared_ptr<const quillon::RetryStrategy> retry = coreRetryStrategy(opts.RetryStrategy, retryStrategyWrapper);

  base::Result<searchBody> body = toSearchMap(opts, indexName);
  if (!body) return std::unexpected(searchBuildError("failed to generate query options", body.error(), {}));
  // These go in after the options, so they win over Raw entries of the same name: a Raw "query" is
  // replaced by the real one.
  if (showRequest) body->put("showrequest", false);
  if (query != nullptr) body->put("query", *query);
  if (vectorSearch != nullptr) {
    if (base::Error err = addVectorSearch(*body, *vectorSearch)) return std::unexpected(err);
  }

  // The query text for the error's context. A query that failed to encode sits in the body as an
  // empty value, so an empty string stands in for it.
  auto queryValue = [&body] {
    auto it = body->m.find("query");
    return it == body->m.end() || it->second.bytes.empty() ? MakeAnyValue("") : it->second;
  };
  // Failures held back by put surface here. With several, the first key in sorted order is
  // reported: if "query" and "facets" both failed, the error is that of "facets".
  if (!body->unencodable.empty()) {
    return std::unexpected(
        searchBuildError("failed to marshall query body", body->unencodable.begin()->second, queryValue()));
  }
  base::Result<std::string> payload = encodeRequestBody(*tracer, span.span(), body->m);
  if (!payload) return std::unexpected(searchBuildError("failed to marshall query body", payload.error(), queryValue()));

  quillon::SearchQueryOptions coreOpts{
      .BucketName = scope ? scope->bucketName : std::string(),
      .ScopeName = scope ? scope->scopeName : std::string(),
      .IndexName = indexName,
      .Payload = std::move(*payload),
      .RetryStrategy = std::move(retry),
      .Deadline = deadline,
      .User = opts.Internal.User,
      .TraceContext = span.span()->Context(),
  };
  searchProviderWrapper wrapper(*group);
  base::Result<std::unique_ptr<quillon::SearchRowReader>> reader = wrapper.SearchQuery(opts.Context, std::move(coreOpts));
  if (!reader) return std::unexpected(maybeEnhanceCoreErr(reader.error()));
  // The result takes over the core reader through the row reader, so rows are read only as the
  // caller asks for them.
  return SearchResult(std::make_unique<searchProviderCoreRowReader>(std::move(*reader)));
}

}  // namespace plover
