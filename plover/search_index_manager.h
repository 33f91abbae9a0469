// The search index manager: lists, reads, creates or replaces, drops and inspects the full-text
// search indexes of the cluster (Cluster::SearchIndexes, SearchIndexManager) or of one scope
// (Scope::SearchIndexes, ScopeSearchIndexManager), and switches an index's ingestion, querying
// and partition plan on and off. Both facades offer the same twelve operations under the same
// operation names ("manager_search_get_index" and so on) as span and metric name.
//
// Every operation runs through the operation runner (runner.h) with a fresh search index
// provider. A provider that cannot be had fails the call with the getter's error; after that an
// empty index name ("indexName cannot be empty") or, for UpsertIndex, an empty definition name
// and then an empty type are refused as invalid arguments, nothing sent. On a core-client
// connection the provider speaks to the search service's REST API (search_index_provider_core.cc):
// it refuses scoped operations and vector mappings only when the cluster reports them
// unsupported (ErrFeatureNotAvailable inside), and reads the service's refusals as
// ErrIndexNotFound, ErrIndexExists, ErrRateLimitedFailure, ErrQuotaLimitedFailure or the body's
// text. A 404 from the search service means it predates these paths: ErrFeatureNotAvailable.
// On an "orvelle2" connection the gRPC search admin service decides everything.
//
// The three parameter maps of a definition are JSON object maps: the values as a JSON reader gave
// them (integers exact), passed through uninterpreted and written back with base's Go-compatible
// writer (keys in byte order). An absent map (nullopt) is written as null, an empty one as {}.
//
// Thread safety: the facades hold only their controller (and scope); any number of threads may use
// them at once. Each call gets a provider of its own and blocks until the reply is read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The maps hold nlohmann values, so this header needs the full one; only users of the manager
// include it.
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/retry.h"
#include "plover/tracing.h"

namespace plover {

using JsonObjectMap = std::map<std::string, nlohmann::json>;

// One search index definition. UUID empty: a definition meant to create a new index.
struct SearchIndex {
  std::string UUID{};
  std::string Name{};
  std::string SourceName{};
  std::string Type{};
  std::optional<JsonObjectMap> Params{};  // among them the "mapping" the vector check reads
  std::string SourceUUID{};
  std::optional<JsonObjectMap> SourceParams{};
  std::string SourceType{};
  std::optional<JsonObjectMap> PlanParams{};

  // The nine keys "uuid", "name", "sourceName", "type", "params", "sourceUUID", "sourceParams",
  // "sourceType", "planParams", in this order, none omitted.
  void MarshalJSON(base::JsonWriter& w) const;
  // Replaces every field: a missing key empties its field. A decoding error leaves *this untouched.
  base::Result<void> UnmarshalJSON(std::string_view raw);

  friend bool operator==(const SearchIndex&, const SearchIndex&) = default;
};

// The options of every operation. Zero values: the transport's timeout (the management timeout
// over REST, the query timeout over gRPC), the cluster's retry strategy, no parent span, never
// cancelled.
struct searchIndexOpOptions {
  base::Duration Timeout{};
  std::shared_ptr<const ::plover::RetryStrategy> RetryStrategy;
  std::shared_ptr<RequestSpan> ParentSpan;
  base::Context Context;
};
struct GetAllSearchIndexOptions : searchIndexOpOptions {};
struct GetSearchIndexOptions : searchIndexOpOptions {};
struct UpsertSearchIndexOptions : searchIndexOpOptions {};
struct DropSearchIndexOptions : searchIndexOpOptions {};
struct AnalyzeDocumentOptions : searchIndexOpOptions {};
struct GetIndexedDocumentsCountOptions : searchIndexOpOptions {};
struct PauseIngestSearchIndexOptions : searchIndexOpOptions {};
struct ResumeIngestSearchIndexOptions : searchIndexOpOptions {};
struct AllowQueryingSearchIndexOptions : searchIndexOpOptions {};
struct DisallowQueryingSearchIndexOptions : searchIndexOpOptions {};
struct FreezePlanSearchIndexOptions : searchIndexOpOptions {};
struct UnfreezePlanSearchIndexOptions : searchIndexOpOptions {};

}  // namespace plover
