// Query of the gRPC connection's query provider, and its row reader.
#include "plover/query_provider_fl.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/uuid.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/fl_call_runner.h"
#include "plover/fl_providers.h"
#include "plover/fl_stream_call.h"
#include "plover/grpc_errors.h"
#include "plover/logging.h"

namespace plover {

namespace {


base::Result<std::string> encodeParameter(const AnyValue& value) { return base::Marshal(value); }

base::Error invalidScanConsistency() { return makeInvalidArgumentsError("unexpected consistency option"); }
base::Error invalidProfileMode() { return makeInvalidArgumentsError("unexpected profile mode option"); }

}  // namespace

// Fills the protocol message field by field, leaving unset options out so that the service can
// tell them from chosen values. A bad consistency, profile mode or parameter ends the build with
// an error, and the half-filled message is dropped.
base::Result<flQueryRequest> buildFlQueryRequest(const std::string& statement, const keyspace* scope,
                                                 const QueryOptions& opts) {
  flQueryRequest req;
  req.set_statement(statement);
  req.set_prepared(!opts.Adhoc);
  if (scope != nullptr) {
    req.set_bucket_name(scope->bucketName);
    req.set_scope_name(scope->scopeName);
  }
  if (opts.Readonly) req.set_read_only(true);

  // Asking for the mutable message creates it, so the request carries tuning options even when
  // none of the fields below is set.
  auto* tuning = req.mutable_tuning_options();
  if (opts.MaxParallelism != 0) tuning->set_max_parallelism(opts.MaxParallelism);
  if (opts.PipelineBatch != 0) tuning->set_pipeline_batch(opts.PipelineBatch);
  if (opts.PipelineCap != 0) tuning->set_pipeline_cap(opts.PipelineCap);
  if (opts.ScanWait > base::Duration::zero()) {
    // Splits nanoseconds into the two protobuf parts: 1.5 s is 1,500,000,000, giving 1 second and
    // 500,000,000 nanos. The test for a positive wait keeps both parts from being negative, and
    // the remainder stays below 1,000,000,000, which fits int32_t.
    const auto ns = opts.ScanWait.count();
    tuning->mutable_scan_wait()->set_seconds(ns / 1'000'000'000);
    tuning->mutable_scan_wait()->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  }
  if (opts.ScanCap != 0) tuning->set_scan_cap(opts.ScanCap);
  if (!opts.Metrics) tuning->set_disable_metrics(true);

  if (!opts.ClientContextID.empty()) {
    req.set_client_context_id(opts.ClientContextID);
  } else {
    // The drawn id is stored in the request, from where Query reads it back as the operation id.
    base::Result<std::string> id = base::NewUUID();
    if (!id) return std::unexpected(id.error());
    req.set_client_context_id(*id);
  }

  // Switches on the plain number because the enum has no name for zero, which means not set and
  // leaves the field alone. A value such as 3 ends in the default case.
  switch (static_cast<uint32_t>(opts.ScanConsistency)) {
    case 0:
      break;
    case QueryScanConsistencyNotBounded:
      req.set_scan_consistency(flQueryRequest::SCAN_CONSISTENCY_NOT_BOUNDED);
      break;
    case QueryScanConsistencyRequestPlus:
      req.set_scan_consistency(flQueryRequest::SCAN_CONSISTENCY_REQUEST_PLUS);
      break;
    default:
      return std::unexpected(invalidScanConsistency());
  }

  // A repeated field cannot show the difference between an unset list and an empty one, so both
  // give the same request here, whereas toMap sends "args":[] for the empty list.
  if (opts.PositionalParameters) {
    for (const AnyValue& value : *opts.PositionalParameters) {
      base::Result<std::string> bytes = encodeParameter(value);
      if (!bytes) return std::unexpected(bytes.error());
      req.add_positional_parameters(std::move(*bytes));
    }
  }
  if (opts.NamedParameters) {
    // Names are sent as the caller wrote them; no "$" is put in front as in addNamedParameters.
    for (const auto& [name, value] : *opts.NamedParameters) {
      base::Result<std::string> bytes = encodeParameter(value);
      if (!bytes) return std::unexpected(bytes.error());
      (*req.mutable_named_parameters())[name] = std::move(*bytes);
    }
  }

  if (opts.FlexIndex) req.set_flex_index(true);
  if (opts.PreserveExpiry) req.set_preserve_expiry(true);

  if (opts.ConsistentWith) {
    // One entry per token, each with its own bucket name, instead of the nested object toMap
    // sends.
    for (const MutationToken& token : opts.ConsistentWith->Tokens()) {
      auto* t = req.add_consistent_with();
      t->set_bucket_name(token.BucketName);
      t->set_vbucket_id(token.PartitionID);
      t->set_vbucket_uuid(token.PartitionUUID);
      t->set_seq_no(token.SequenceNumber);
    }
  }

  // The mode is a free string, so it is compared with the three known texts. toMap, by contrast,
  // passes any text on to the service.
  if (!opts.Profile.empty()) {
    if (opts.Profile == QueryProfileModeNone) {
      req.set_profile_mode(flQueryRequest::PROFILE_MODE_OFF);
    } else if (opts.Profile == QueryProfileModePhases) {
      req.set_profile_mode(flQueryRequest::PROFILE_MODE_PHASES);
    } else if (opts.Profile == QueryProfileModeTimings) {
      req.set_profile_mode(flQueryRequest::PROFILE_MODE_TIMINGS);
    } else {
      return std::unexpected(invalidProfileMode());
    }
  }
  return req;
}

base::Error queryProviderFl::makeError(const base::Error& err, const std::string& statement, bool readOnly,
                                       bool timedOut, base::Duration elapsed, const retriedRequestInfo* retryReq) {
  return flFirstResponseError(err, "statement", MakeAnyValue(statement), readOnly, timedOut, elapsed, retryReq);
}

// Sets up the operation manager, builds the request, opens the stream and waits for its first
// response. Errors up to that point are returned here; later ones show up through the reader's
// Err. On success the reader takes over the stream, its cancel function and the manager.
base::Result<QueryResult> queryProviderFl::Query(const std::string& statement, const keyspace* scope,
                                                 const QueryOptions& opts) {
  spanAttributes attributes{{"db.statement", statement}};
  if (scope != nullptr) {
    attributes.emplace("db.name", scope->bucketName);
    attributes.emplace("db.orvelle.scope", scope->scopeName);
  }
  std::unique_ptr<flOpManagerDefault> manager = managerProvider->NewManager(opts.ParentSpan, "query", attributes);
  // Only a statement marked Readonly counts as idempotent; the same flag goes into the error
  // mapping below and into the reader.
  manager->SetIsIdempotent(opts.Readonly);
  manager->SetRetryStrategy(opts.RetryStrategy);
  manager->SetTimeout(opts.Timeout);
  // The caller's id, possibly empty, is set first so that the manager has it during the readiness
  // check. It is set again once the request holds the final one.
  manager->SetOperationID(opts.ClientContextID);

  // Nothing was sent: the span ends without a retry count.
  auto failBeforeSending = [&manager](base::Error err) -> base::Result<QueryResult> {
    // The manager may have no span, hence the test.
    if (std::shared_ptr<RequestSpan> span = manager->TraceSpan()) span->End();
    return std::unexpected(std::move(err));
  };
  if (base::Error err = manager->CheckReadyForOp()) return failBeforeSending(std::move(err));
  base::Result<flQueryRequest> req = buildFlQueryRequest(statement, scope, opts);
  if (!req) return failBeforeSending(req.error());
  manager->SetOperationID(req->client_context_id());

  // The lambda captures its own shared_ptr, so the client lives as long as the lambda does,
  // whatever happens to the provider.
  std::shared_ptr<quillonrpc::QueryServiceClient> client = provider;
  auto opened = openFlStream<flQueryRequest, flQueryResponse, flQueryStream>(
      *manager, *req, opts.Context,
      [client](const base::Context& ctx, const flQueryRequest& r, const quillonrpc::CallOptions& callOpts) {
        return client->Query(ctx, r, callOpts);
      });
  if (!opened) {
    // The manager ends here because no reader will take it over. It stays alive until the return,
    // as the error still needs its elapsed time and retry record.
    manager->Finish();
    return std::unexpected(makeError(opened.error().err, statement, opts.Readonly, opened.error().timedOut,
                                     manager->ElapsedTime(), manager->RetryInfo()));
  }
  auto reader = std::make_unique<queryProviderFlRowReader>(std::move(opened->stream), opened->cancel, statement,
                                                           opts.Readonly, std::move(opened->first), std::move(manager));
  return newQueryResult(std::move(reader));
}

// The first response has already arrived, so its rows are loaded at once. takeResponse sets the
// index to 1 for NextRow, which hands out row 0 itself; here no row has been handed out yet, so
// the index goes back to 0.
queryProviderFlRowReader::queryProviderFlRowReader(std::unique_ptr<flQueryStream> cli, base::CancelFunc cancel,
                                                   std::string statement, bool readOnly, flQueryResponse first,
                                                   std::unique_ptr<flOpManagerDefault> manager)
    : end_(std::move(cli), std::move(cancel), std::move(manager)), statement_(std::move(statement)), readOnly_(readOnly) {
  takeResponse(first);
  nextRowsIndex_ = 0;
}

// Replaces the previous response's rows and metadata. Metadata missing from this response clears
// the older one, so meta_ reflects only the latest response taken. Rows are moved out of resp,
// which must not be read for them afterwards.
void queryProviderFlRowReader::takeResponse(flQueryResponse& resp) {
  nextRows_.assign(std::make_move_iterator(resp.mutable_rows()->begin()),
                   std::make_move_iterator(resp.mutable_rows()->end()));
  nextRowsIndex_ = 1;
  if (resp.has_meta_data()) {
    meta_ = std::move(*resp.mutable_meta_data());
  } else {
    meta_.reset();
  }
}

// Hands out the loaded rows, then receives the next response. After a first response of two rows,
// calls return rows 0 and 1, and the third call receives. If that brings two more, it returns row
// 0 at once and the index, now 1, points at the other. Each row is moved out, so it can be given
// only once.
std::optional<std::string> queryProviderFlRowReader::NextRow() {
  if (nextRowsIndex_ < nextRows_.size()) return std::move(nextRows_[nextRowsIndex_++]);
  std::optional<flQueryResponse> resp = end_.recv();
  // No response means the stream ended or failed; Err tells which. The metadata of the last
  // response is left in place for MetaData.
  if (!resp) return std::nullopt;
  takeResponse(*resp);
  // A response without rows also gives nullopt, but its metadata has been taken by then.
  if (nextRows_.empty()) return std::nullopt;
  return std::move(nextRows_[0]);
}

// The raw stream error is mapped anew on each call, with the read-only flag as input, and gets the
// statement as context.
base::Error queryProviderFlRowReader::Err() {
  if (!end_.err()) return {};
  return withContextEntry(mapFlErrorToPloverError(end_.err(), readOnly_), "statement", MakeAnyValue(statement_));
}

base::Error queryProviderFlRowReader::Close() { return end_.close(true); }

// The order of the tests decides what the caller sees: a stream error comes first, then metadata
// asked for at the wrong time, and last a response that carried none.
base::Result<std::string> queryProviderFlRowReader::MetaData() {
  if (base::Error err = Err()) return std::unexpected(err);
  if (base::Error err = end_.metaDataReadable()) return std::unexpected(err);
  if (!meta_) return std::unexpected(errFlMetaDataUnavailable());
  return flQueryMetaDataJSON(*meta_);
}

// The status number is the index into the table, so the order of the texts must follow the
// protocol's numbering: 3 gives "completed", while 9 or -1 gives "unknown".
std::string flQueryStatusText(int status) {
  static constexpr std::array<std::string_view, 9> texts = {"running", "success", "errors",  "completed", "stopped",
                                                            "timeout", "closed",  "fatal",   "aborted"};
  if (status < 0 || static_cast<std::size_t>(status) >= texts.size()) return "unknown";
  return std::string(texts[static_cast<std::size_t>(status)]);
}

namespace {

base::Duration fromProto(const google::protobuf::Duration& d) { return flDuration(d.seconds(), d.nanos()); }

// Raw JSON the server carried; null when there is none.
void writeRawOrNull(base::JsonWriter& w, const std::string& bytes) {
  if (bytes.empty()) {
    w.Null();
  } else {
    w.Raw(bytes);
  }
}

}  // namespace

// Writes the metadata as one JSON object. Missing warnings, profile and signature appear as null,
// but missing metrics leave their key out altogether.
base::Result<std::string> flQueryMetaDataJSON(const flQueryResponse::MetaData& meta) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("requestID").String(meta.request_id());
  w.Key("clientContextID").String(meta.client_context_id());
  w.Key("status").String(flQueryStatusText(meta.status()));
  w.Key("warnings");
  if (meta.warnings_size() == 0) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& warning : meta.warnings()) {
      w.BeginObject().Key("code").Uint(warning.code()).Key("msg").String(warning.message()).EndObject();
    }
    w.EndArray();
  }
  if (meta.has_metrics()) {
    const auto& m = meta.metrics();
    w.Key("metrics").BeginObject();
    // Both times are written as duration text, in the form "1m30s", while the counts below are
    // plain numbers.
    w.Key("elapsedTime").String(base::FormatDuration(fromProto(m.elapsed_time())));
    w.Key("executionTime").String(base::FormatDuration(fromProto(m.execution_time())));
    w.Key("resultCount").Uint(m.result_count());
    w.Key("resultSize").Uint(m.result_size());
    w.Key("mutationCount").Uint(m.mutation_count());
    w.Key("sortCount").Uint(m.sort_count());
    w.Key("errorCount").Uint(m.error_count());
    w.Key("warningCount").Uint(m.warning_count());
    w.EndObject();
  }
  w.Key("profile");
  // An absent profile is turned into an empty string, so absent and empty both come out as null.
  writeRawOrNull(w, meta.has_profile() ? meta.profile() : std::string());
  w.Key("signature");
  writeRawOrNull(w, meta.signature());
  w.Key("prepared").String("");
  w.EndObject();
  return w.Finish();
}

}  // namespace plover
