// Search over the gRPC connection: the request a search's options make, the row reader of its
// response stream, and the JSON it hands the search result (rows, metadata with facets), which
// tests look at.
//
// The timeout and the caller's context govern only the wait for the first response (see
// fl_stream_call.h). The reader finishes the operation's manager exactly once: at the end of the
// stream, on a stream error, or at Close. A response without hits ends the rows though the stream
// stays open; Close then finishes it. Err reports a stream error mapped to the SDK's error, Close
// reports it as it came.
//
// Internal to plover: it names generated protocol types. Thread safety: a reader is used by one
// caller at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "plover/fl_op_manager.h"
#include "plover/fl_stream_call.h"
#include "plover/search_options.h"
#include "plover/search_result.h"
#include "quillonrpc/services.h"

namespace plover {

using flSearchRequest = ::orvelle::search::v1::SearchQueryRequest;
using flSearchResponse = ::orvelle::search::v1::SearchQueryResponse;
using flSearchStream = quillonrpc::SearchService_SearchQueryClient;

// The request for the index: the mappers' failures as they are, and the invalid-argument errors
// "invalid scan consistency option specified" and "invalid highlight option specified".
base::Result<flSearchRequest> buildFlSearchRequest(const std::string& indexName, const search::Query& query,
                                                   const SearchOptions& opts);

// One hit as the row the search result decodes; a fields map that cannot be encoded fails.
base::Result<std::string> flSearchHitJSON(const flSearchResponse::SearchQueryRow& hit);

// The metadata the search result decodes, the facets converted; "invalid search facet return:
// <name>" (invalid argument) for a facet result of no kind. Numbers are written in the types the
// search result reads, a reply's value outside them saturating: a negative total, missing, other
// or "took" is 0, a count or "took" beyond int64 is its largest value.
base::Result<std::string> flSearchMetaDataJSON(const std::optional<flSearchResponse::MetaData>& meta,
                                               const google::protobuf::Map<std::string, flSearchResponse::FacetResult>& facets);

class flSearchRowReader final : public searchRowReader {
 public:
  // first: the stream's first response, already received; query: the query's JSON, for errors.
  flSearchRowReader(std::unique_ptr<flSearchStream> cli, base::CancelFunc cancel, flSearchResponse first,
                    std::unique_ptr<flOpManagerDefault> manager);
  flSearchRowReader(const flSearchRowReader&) = delete;
  flSearchRowReader& operator=(const flSearchRowReader&) = delete;

  base::Error Close() override;
  base::Error Err() override;
  base::Result<std::string> MetaData() override;
  std::optional<std::string> NextRow() override;

 private:
  std::optional<std::string> convert(const flSearchResponse::SearchQueryRow& hit);

  flStreamEnd<flSearchStream, flSearchResponse> end_;
  flSearchResponse current_;  // its hits, metadata and facets
  int nextHit_ = 0;
};

}  // namespace plover
