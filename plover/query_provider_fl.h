// Query over the gRPC connection: the row reader of one query's response stream, and the pieces of
// queryProviderFl::Query that tests look at (the request built from the options, the metadata's
// JSON).
//
// The timeout and the caller's context govern only the wait for the first response: a watcher
// of the two cancels the request while it waits, and the first response stops it, so after that
// nothing but reading to the end or Close releases the stream. The reader finishes the
// operation's manager exactly once: at the end of the stream, on a stream error, or at Close.
// Err reports a stream error mapped to the SDK's error with the statement added; Close reports it
// as it came.
//
// Internal to plover: it names generated protocol types, which stay out of the public headers.
// Thread safety: a reader is used by one caller at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plover/fl_op_manager.h"
#include "plover/fl_stream_call.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "quillonrpc/services.h"

namespace plover {

using flQueryRequest = ::orvelle::query::v1::QueryRequest;
using flQueryResponse = ::orvelle::query::v1::QueryResponse;
using flQueryStream = quillonrpc::QueryService_QueryClient;

// The request for a statement (on a scope's keyspace when one is given); the invalid-argument
// errors "unexpected consistency option" and "unexpected profile mode option", or a parameter's
// encoding error as it is.
base::Result<flQueryRequest> buildFlQueryRequest(const std::string& statement, const keyspace* scope,
                                                 const QueryOptions& opts);

// The metadata JSON the query result reads: "requestID", "clientContextID", "status",
// "warnings" (null when none), "metrics" (when present), "profile", "signature" (null when
// absent), "prepared" (empty).
base::Result<std::string> flQueryMetaDataJSON(const flQueryResponse::MetaData& meta);

// The status's text; "unknown" for a number without one.
std::string flQueryStatusText(int status);

class queryProviderFlRowReader final : public queryRowReader {
 public:
  // first: the stream's first response, already received.
  queryProviderFlRowReader(std::unique_ptr<flQueryStream> cli, base::CancelFunc cancel, std::string statement,
                           bool readOnly, flQueryResponse first, std::unique_ptr<flOpManagerDefault> manager);
  queryProviderFlRowReader(const queryProviderFlRowReader&) = delete;
  queryProviderFlRowReader& operator=(const queryProviderFlRowReader&) = delete;

  base::Error Close() override;
  std::string Endpoint() override { return {}; }
  base::Error Err() override;
  base::Result<std::string> MetaData() override;
  std::optional<std::string> NextRow() override;
  base::Result<std::string> PreparedName() override { return std::string(); }

 private:
  void takeResponse(flQueryResponse& resp);

  flStreamEnd<flQueryStream, flQueryResponse> end_;
  std::string statement_;
  bool readOnly_;
  std::size_t nextRowsIndex_ = 0;
  std::vector<std::string> nextRows_;
  std::optional<flQueryResponse::MetaData> meta_;
};

}  // namespace plover
