/*
 * Runs analytics requests on worker tasks and turns every kind of failure into one error record.
 * AnalyticsQuery parses the payload on the caller's thread, fills the shared run state and queues
 * a task; the task drives the send loop through hooks that encode the body, wrap errors and pick
 * out retriable answers. A successful response becomes a row reader, which takes over the
 * request's cancel function. The same error parser serves failed responses and the metadata that
 * follows the rows of a successful one.
 */
#include "quillon/http/analytics.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "base/duration.h"
#include "base/json.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"
#include "quillon/core/row_streamer.h"
#include "quillon/http/raw_payload.h"
#include "quillon/http/service_request.h"
#include "quillon/kv/tracer_component.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// The error body as read: the list kept raw, matched without regard to case.
struct jsonAnalyticsErrorBody {
  // Kept raw so that its text can still be reported when the entries do not decode or their code
  // is unknown.
  base::RawMessage errors;
  static constexpr auto kFields = std::make_tuple(base::F("Errors", &jsonAnalyticsErrorBody::errors, "errors"));
};

struct jsonAnalyticsError {
  uint32_t code = 0;
  std::string msg;
  bool retriable = false;  // read, not used
  static constexpr auto kFields = std::make_tuple(base::F("Code", &jsonAnalyticsError::code, "code"),
                                                  base::F("Msg", &jsonAnalyticsError::msg, "msg"),
                                                  base::F("Retriable", &jsonAnalyticsError::retriable, "retriable"));
};

// Later matching lines override earlier ones, so a listed code beats its thousand's range.
base::Error classifyAnalyticsCode(uint32_t code) {
  // For example, 24047 is first a compilation failure through 24047 / 1000 == 24 and then becomes
  // errIndexNotFound, while 24001 stays a compilation failure. A code that matches no line, such
  // as 23001, leaves err empty, which callers read as unclassified.
  base::Error err;
  if (code / 1000 == 25) err = errInternalServerFailure;
  if (code / 1000 == 20) err = errAuthenticationFailure;
  if (code / 1000 == 24) err = errCompilationFailure;
  if (code == 23000 || code == 23003) err = errTemporaryFailure;
  if (code == 24000) err = errParsingFailure;
  if (code == 24047) err = errIndexNotFound;
  if (code == 24048) err = errIndexExists;
  if (code == 23007) err = errJobQueueFull;
  if (code == 24025 || code == 24044 || code == 24045) err = errDatasetNotFound;
  if (code == 24034) err = errDataverseNotFound;
  if (code == 24040) err = errDatasetExists;
  if (code == 24039) err = errDataverseExists;
  if (code == 24006) err = errLinkNotFound;
  return err;
}

// Stands in as the inner error wherever the service's code is not classified.
const base::Error errAnalytics = base::Error::New("analytics error");

}  // namespace

analyticsErrorParse parseAnalyticsError(std::string_view body) {
  analyticsErrorParse out;
  jsonAnalyticsErrorBody doc;
  if (!base::Unmarshal(body, doc)) return out;

  std::vector<jsonAnalyticsError> entries;
  if (base::Unmarshal(doc.errors.bytes, entries)) {
    for (jsonAnalyticsError& e : entries) out.errors.push_back({.Code = e.code, .Message = std::move(e.msg)});
  }
  // Later entries are kept but do not influence the classification, so the order the service sent
  // them in matters.
  if (!out.errors.empty()) out.classified = classifyAnalyticsCode(out.errors.front().Code);
  // A list whose first code is 25000 is classified and leaves errorText empty; one whose first
  // code is 99999 keeps both its entries and its raw text.
  if (!out.classified && !doc.errors.bytes.empty()) out.errorText = doc.errors.bytes;
  return out;
}

// ---- AnalyticsRowReader

AnalyticsRowReader::AnalyticsRowReader(std::unique_ptr<queryStreamer> s, std::string stmt, int status,
                                       base::CancelFunc releaseRequest)
    : rows(std::move(s), std::move(releaseRequest)), statement(std::move(stmt)), statusCode(status) {}

std::optional<std::string> AnalyticsRowReader::NextRow() { return rows.NextRow(); }

base::Result<std::string> AnalyticsRowReader::MetaData() const { return rows.MetaData(); }

base::Error AnalyticsRowReader::Close() { return rows.Close(); }

// A response that began with status 200 can still report a failure after its rows, so the metadata
// is parsed like an error body. The stream's own error is checked first, because a broken stream
// has no complete metadata to judge.
base::Error AnalyticsRowReader::Err() const {
  if (base::Error err = rows.Streamer().Err()) return err;
  base::Result<std::string> meta = rows.MetaData();
  if (!meta) return meta.error();
  analyticsErrorParse parsed = parseAnalyticsError(*meta);
  // An absent or empty error list means success.
  if (!parsed.classified && parsed.errors.empty()) return {};
  AnalyticsError rec;
  rec.InnerError = parsed.classified ? parsed.classified : errAnalytics;
  rec.Statement = statement;
  rec.Errors = std::move(parsed.errors);
  rec.ErrorText = std::move(parsed.errorText);
  rec.HTTPResponseCode = statusCode;
  return MakeError(std::move(rec));
}

// ---- analyticsQueryComponent

analyticsQueryComponent::analyticsQueryComponent(httpComponentInterface& http, const tracerComponent* tracerComp)
    : httpComponent(http), tracer(tracerComp) {}

// Queued tasks hold a pointer to this component and use its HTTP component, so they must finish
// before it goes away.
analyticsQueryComponent::~analyticsQueryComponent() { tasks.Wait(); }

std::unique_ptr<analyticsQueryComponent> newAnalyticsQueryComponent(httpComponentInterface& http,
                                                                    const tracerComponent* tracer) {
  return std::make_unique<analyticsQueryComponent>(http, tracer);
}

namespace {

// One request's state across the attempts of its send loop.
struct analyticsRun {
  std::shared_ptr<httpRequest> req;
  // Rewritten between attempts by the body hook, which sets "timeout"; only the request's own task
  // touches it once queued.
  RawPayload payload;
  std::string statement;
  // Taken before the task is queued, so time spent waiting for a worker comes after it.
  Clock::time_point start;

  // The record of a failure, with what the request knows.
  AnalyticsError record(base::Error inner) const {
    AnalyticsError rec;
    rec.InnerError = std::move(inner);
    rec.Statement = statement;
    rec.ClientContextID = req->UniqueID;
    rec.Endpoint = req->Endpoint;
    // Retry reasons and attempts are read when the record is built, so they show the request's
    // state at the moment of failure.
    rec.RetryReasons = req->RetryReasons();
    rec.RetryAttempts = req->RetryAttempts();
    return rec;
  }

  // A stop error, as the caller sees it.
  base::Error wrap(base::Error inner, int status = 0) const {
    // The status stays 0 when the failure came without a response.
    AnalyticsError rec = record(std::move(inner));
    rec.HTTPResponseCode = status;
    return MakeError(std::move(rec));
  }

  base::Error timeout(std::string operation) const {
    return wrap(MakeError(serviceRequestTimeout(*req, std::move(operation), start)));
  }

  // The error of a response other than 200; the body is read whole and closed.
  base::Error errorResponse(HTTPResponse& resp) const {
    // If the body cannot be read, this stays empty and the error is errAnalytics with just the
    // status and the request's details.
    analyticsErrorParse parsed;
    base::Result<std::string> body = ReadAllHTTPBody(*resp.Body);
    std::ignore = resp.Body->Close();
    if (body) parsed = parseAnalyticsError(*body);
    AnalyticsError rec = record(parsed.classified ? parsed.classified : errAnalytics);
    rec.Errors = std::move(parsed.errors);
    rec.ErrorText = std::move(parsed.errorText);
    rec.HTTPResponseCode = resp.StatusCode;
    return MakeError(std::move(rec));
  }
};

// Looks at the service's code instead of the inner error, because the retriable codes map to two
// different errors: 23007 to errJobQueueFull, the others to errTemporaryFailure. Just the first
// entry counts: 24000 followed by 23000 is not temporary.
bool isTemporaryFailure(const base::Error& err) {
  const AnalyticsError* rec = base::As<AnalyticsError>(err);
  if (rec == nullptr || rec->Errors.empty()) return false;
  const uint32_t code = rec->Errors.front().Code;
  return code == 23000 || code == 23003 || code == 23007;
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> analyticsQueryComponent::AnalyticsQuery(AnalyticsQueryOptions opts,
                                                                                  AnalyticsQueryCallback cb) {
  std::optional<opTelemetryHandler> handler;
  if (tracer != nullptr) handler.emplace(tracer->StartTelemeteryHandler("wrenq", "AnalyticsQuery", opts.TraceContext));
  // Holds its own copy of the handler, so it works in the task after this method has returned.
  // Every way out has to call it once: the parse failure below, fail, or the success path.
  auto finish = [handler] {
    if (handler) handler->Finish();
  };

  auto run = std::make_shared<analyticsRun>();
  base::Result<RawPayload> decoded = RawPayload::Parse(opts.Payload);
  // The JSON null has no members: it starts from an empty object.
  if (!decoded && base::Is(decoded.error(), ErrPayloadNull)) decoded = RawPayload();
  // The callback is not called on this path; the returned error is the caller's sole notice.
  if (!decoded) {
    finish();
    AnalyticsError rec;
    rec.InnerError = wrapError(decoded.error(), "expected a JSON payload");
    return std::unexpected(MakeError(std::move(rec)));
  }
  run->payload = std::move(*decoded);
  run->statement = run->payload.String("statement").value_or("");
  std::string clientContextID = run->payload.String("client_context_id").value_or("");
  // Decides whether the request is marked idempotent below; a payload without it counts as one
  // that may change data.
  const bool readonly = run->payload.Bool("readonly").value_or(false);

  // The context carries no deadline of its own; that travels in req->Deadline. The cancel function
  // is shared by the handle, the task and, on success, the reader.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto req = std::make_shared<httpRequest>();
  req->Service = WrenqService;
  req->Method = "POST";
  req->Path = "/query/service";
  req->Headers = {{"Analytics-Priority", std::to_string(opts.Priority)}};
  req->IsIdempotent = readonly;
  req->UniqueID = std::move(clientContextID);
  req->Deadline = opts.Deadline;
  req->RetryStrategy = std::move(opts.RetryStrategy);
  // With a tracer, the request's spans belong under the span started above, otherwise directly
  // under the caller's.
  req->RootTraceContext = handler ? handler->RootContext() : opts.TraceContext;
  req->Context = ctx;
  req->CancelFunc = cancel;
  req->User = std::move(opts.User);
  run->req = req;
  // The run must be complete by this point, since a worker may pick up the task as soon as it is
  // queued.
  run->start = Clock::now();

  tasks.Go([this, run, cancel = cancel, cb = std::move(cb), finish = std::move(finish)] {
    // The hooks capture this task's locals by reference, so they must not be used after the task
    // ends.
    const serviceRequestHooks hooks{
        .body = [&](std::optional<base::Duration> left) -> base::Result<std::string> {
          // Replaces the previous attempt's value, so a retry sends the smaller remaining time.
          // Without a value, a "timeout" the caller wrote goes out as it was.
          if (left) run->payload.SetString("timeout", base::FormatDuration(*left));
          base::Result<std::string> body = run->payload.Encode();
          if (!body) {
            AnalyticsError rec;
            rec.InnerError = wrapError(body.error(), "failed to produce payload");
            rec.Statement = run->statement;
            return std::unexpected(MakeError(std::move(rec)));
          }
          return body;
        },
        .timeout = [&](bool retryWait) { return run->timeout(retryWait ? "http" : "AnalyticsQuery"); },
        .dispatchFailure = [&](base::Error err) { return run->wrap(std::move(err)); },
        .failedAnswer = [&](HTTPResponse& resp) -> std::pair<base::Error, const RetryReason*> {
          // Reads and closes the failed response's body before any further attempt. The null
          // reason marks an answer that gives no ground for a retry.
          base::Error err = run->errorResponse(resp);
          return {err, isTemporaryFailure(err) ? &AnalyticsTemporaryFailureRetryReason : nullptr};
        },
    };
    // No reader takes over the context on failure, so it is released here. The telemetry ends
    // before the callback, which keeps the caller's own code out of the measured time.
    auto fail = [&](base::Error err) {
      cancel();
      finish();
      cb(nullptr, err);
    };
    base::Result<HTTPResponse> resp = sendServiceRequest(httpComponent, run->req, hooks);
    // Passed on without wrapping: the hooks have already built the records, and a cancellation
    // must reach the caller as itself.
    if (!resp) return fail(resp.error());
    base::Result<std::unique_ptr<queryStreamer>> streamer = newQueryStreamer(std::move(resp->Body), "results");
    // The body has been moved away, but the status is still valid and is reported with the
    // failure.
    if (!streamer) return fail(run->wrap(streamer.error(), resp->StatusCode));
    finish();
    // cancel is handed over, not called: calling it here would end the context while the body is
    // still being streamed.
    cb(std::make_unique<AnalyticsRowReader>(std::move(*streamer), run->statement, resp->StatusCode, cancel), {});
  });
  // The handle is the same request object the task works on. The callback may already have run by
  // the time the caller receives it.
  return std::shared_ptr<PendingOp>(req);
}

}  // namespace quillon
