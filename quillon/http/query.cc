#include "quillon/http/query.h"

#include <cmath>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "base/duration.h"
#include "base/json.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/core/retry_reason.h"
#include "quillon/core/row_streamer.h"
#include "quillon/http/service_request.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/topology/config_watcher.h"
#include "quillon/topology/route_config.h"

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

bool isPreparedFailureCode(uint32_t code) { return code >= 4040 && code <= 4090 && code % 10 == 0; }

base::Error unsupported(std::string message) { return wrapError(errFeatureNotAvailable, std::move(message)); }

// One error entry as the service writes it.
struct jsonQERVAError {
  uint32_t code = 0;
  std::string msg;
  std::map<std::string, base::RawMessage> reason;
  bool retry = false;
  static constexpr auto kFields =
      std::make_tuple(base::F("Code", &jsonQERVAError::code, "code"), base::F("Message", &jsonQERVAError::msg, "msg"),
                      base::F("Reason", &jsonQERVAError::reason, "reason"),
                      base::F("Retry", &jsonQERVAError::retry, "retry"));
};

struct jsonQERVAErrorResponse {
  base::RawMessage errors;
  static constexpr auto kFields = std::make_tuple(base::F("Errors", &jsonQERVAErrorResponse::errors, "errors"));
};

// The result row of a PREPARE that does not execute.
struct qervaJSONPrepData {
  std::string EncodedPlan;
  std::string Name;
  static constexpr auto kFields =
      std::make_tuple(base::F("EncodedPlan", &qervaJSONPrepData::EncodedPlan, "encoded_plan"),
                      base::F("Name", &qervaJSONPrepData::Name, "name"));
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The classification of the first error entry; nil when it names no known condition.
base::Error classifyQERVAError(const QERVAErrorDesc& first) {
  // Built once; RE2 objects are safe for concurrent matching.
  static const RE2 indexNotFound(".*?ndex .*? not found.*");
  static const RE2 indexDoesNotExist(".*?ndex does not exist.*");
  static const RE2 indexAlreadyExists(".*?ndex .*? already exist.*");

  const uint32_t code = first.Code;
  const std::string msg = lower(first.Message);
  const char* contextNeeded = "this server requires that a query context be used for queries";
  if (code == 1065) {
    if (contains(msg, "query_context")) return unsupported(contextNeeded);
    if (contains(msg, "preserve_expiry")) return unsupported("this server does not support preserve expiry");
    if (contains(msg, "use_replica")) return unsupported("this server does not support use replica");
    return {};
  }
  if (code == 1080) return errUnambiguousTimeout;
  if (code >= 1191 && code <= 1194) return errRateLimitedFailure;
  if (code == 1197) return unsupported(contextNeeded);
  if (code >= 1000 && code < 2000) return {};
  if (code == 3000) return errParsingFailure;
  if (code == 3230) {
    if (contains(msg, "advisor") || contains(msg, "advise"))
      return unsupported("query index advisor is not supported on community edition");
    if (contains(msg, "query window functions"))
      return unsupported("query window functions are not supported on community edition");
    return {};
  }
  if (code >= 3000 && code < 4000) return {};
  if (isPreparedFailureCode(code)) return errPreparedStatementFailure;
  if (code == 4300) return errIndexExists;
  if (code >= 4000 && code < 5000) return errPlanningFailure;
  if (code == 5000) {
    if (RE2::PartialMatch(msg, indexNotFound) || RE2::PartialMatch(msg, indexDoesNotExist)) return errIndexNotFound;
    if (RE2::PartialMatch(msg, indexAlreadyExists)) return errIndexExists;
    if (contains(msg, "limit for number of indexes that can be created per scope has been reached"))
      return errQuotaLimitedFailure;
    return errInternalServerFailure;
  }
  if (code >= 5000 && code < 6000) return errInternalServerFailure;
  if (code >= 10000 && code < 11000) return errAuthenticationFailure;
  if (code == 12004 || code == 12016) return errIndexNotFound;
  if (code == 12009) return extractQERVA12009Error(first);
  if (code >= 12000 && code < 13000) return errIndexFailure;
  if (code == 13014) return errAuthenticationFailure;
  if (code >= 14000 && code < 15000) return errIndexFailure;
  return {};
}

// The retry reason the first entry of a failed answer asks for; null for none.
const RetryReason* retryReasonOf(const QERVAErrorDesc& first) {
  if (first.Retry && first.Code != 12016) return &QueryErrorRetryable;
  if (contains(first.Message, "queryport.indexNotFound")) return &QueryIndexNotFoundRetryReason;
  return nullptr;
}

// The record of a call that failed with err: the request's context around it.
QERVAError requestError(const httpRequest& req, base::Error err, const std::string& statement) {
  QERVAError rec;
  rec.InnerError = std::move(err);
  rec.Statement = statement;
  rec.ClientContextID = req.UniqueID;
  rec.Endpoint = req.Endpoint;
  rec.RetryReasons = req.RetryReasons();
  rec.RetryAttempts = req.RetryAttempts();
  return rec;
}

base::Error queryTimeoutError(const httpRequest& req, Clock::time_point start) {
  return MakeError(serviceRequestTimeout(req, "QERVAQuery", start));
}

// A failed answer: its body read and classified, then closed.
QERVAError parseQERVAErrorResp(const httpRequest& req, const std::string& statement, HTTPResponse& resp) {
  QERVAError rec = requestError(req, {}, statement);
  rec.HTTPResponseCode = resp.StatusCode;
  if (resp.Body) {
    base::Result<std::string> body = ReadAllHTTPBody(*resp.Body);
    (void)resp.Body->Close();  // a close failure changes nothing about the answer
    if (body) {
      parsedQERVAError parsed = parseQERVAError(*body);
      rec.InnerError = std::move(parsed.classified);
      rec.ErrorText = std::move(parsed.errorText);
      rec.Errors = std::move(parsed.entries);
    }
  }
  if (!rec.InnerError) rec.InnerError = base::Error::New("query error");
  return rec;
}

}  // namespace

// ---- Error parsing

parsedQERVAError parseQERVAError(std::string_view body) {
  parsedQERVAError out;
  jsonQERVAErrorResponse resp;
  if (!base::Unmarshal(body, resp)) return out;
  std::vector<jsonQERVAError> entries;
  if (!resp.errors.bytes.empty() && base::Unmarshal(resp.errors.bytes, entries)) {
    for (jsonQERVAError& e : entries)
      out.entries.push_back(
          QERVAErrorDesc{.Code = e.code, .Message = std::move(e.msg), .Retry = e.retry, .Reason = std::move(e.reason)});
  }
  if (!out.entries.empty()) out.classified = classifyQERVAError(out.entries.front());
  if (!out.classified) out.errorText = resp.errors.bytes;
  return out;
}

base::Error extractQERVA12009Error(const QERVAErrorDesc& entry) {
  if (!entry.Reason.empty()) {
    auto it = entry.Reason.find("code");
    double code = 0;
    // A "code" that is no number counts as an unknown code.
    if (it == entry.Reason.end() || !base::Unmarshal(it->second.bytes, code) || !std::isfinite(code))
      return errDMLFailure;
    const double whole = std::trunc(code);
    if (whole == 12033) return errCasMismatch;
    if (whole == 17014) return errDocumentNotFound;
    if (whole == 17012) return errDocumentExists;
    return errDMLFailure;
  }
  if (contains(lower(entry.Message), "cas mismatch")) return errCasMismatch;
  return errDMLFailure;
}

// ---- Reader

QERVARowReader::QERVARowReader(std::unique_ptr<queryStreamer> s, std::string ep, std::string stmt, int status)
    : streamer(std::move(s)), endpoint(std::move(ep)), statement(std::move(stmt)), statusCode(status) {}

QERVARowReader::~QERVARowReader() {
  if (streamer) (void)streamer->Close();
  releaseContext();
}

void QERVARowReader::releaseContext() {
  std::call_once(releaseOnce, [this] {
    if (release) release();
  });
}

std::optional<std::string> QERVARowReader::NextRow() {
  std::optional<std::string> row = streamer->NextRow();
  if (!row) releaseContext();
  return row;
}

base::Result<std::string> QERVARowReader::MetaData() const { return streamer->MetaData(); }

base::Error QERVARowReader::Close() {
  base::Error err = streamer->Close();
  releaseContext();
  return err;
}

base::Error QERVARowReader::Err() const {
  if (base::Error err = streamer->Err()) return err;
  base::Result<std::string> meta = streamer->MetaData();
  if (!meta) return meta.error();
  parsedQERVAError parsed = parseQERVAError(*meta);
  if (parsed.entries.empty()) return {};
  QERVAError rec;
  rec.InnerError = parsed.classified ? std::move(parsed.classified) : base::Error::New("query error");
  rec.Errors = std::move(parsed.entries);
  rec.ErrorText = std::move(parsed.errorText);
  rec.Statement = statement;
  rec.HTTPResponseCode = statusCode;
  return MakeError(std::move(rec));
}

base::Result<std::string> QERVARowReader::PreparedName() const {
  std::optional<std::string> raw = streamer->EarlyMetadata("prepared");
  auto fail = [](const char* text) {
    return std::unexpected(MakeError(QERVAError{.InnerError = base::Error::New(text)}));
  };
  if (!raw) return fail("prepared name not found in metadata");
  std::string name;
  if (!raw->starts_with('"') || !base::Unmarshal(*raw, name)) return fail("failed to parse prepared name");
  return name;
}

// ---- Cache

std::optional<qervaQueryCacheEntry> qervaQueryCache::Get(const qervaQueryCacheStatementContext& key) const {
  std::shared_lock lock(cacheLock);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void qervaQueryCache::Put(const qervaQueryCacheStatementContext& key, qervaQueryCacheEntry entry) {
  std::unique_lock lock(cacheLock);
  cache.insert_or_assign(key, std::move(entry));
}

void qervaQueryCache::Delete(const qervaQueryCacheStatementContext& key) {
  std::unique_lock lock(cacheLock);
  cache.erase(key);
}

void qervaQueryCache::Invalidate() {
  std::map<qervaQueryCacheStatementContext, qervaQueryCacheEntry> old;
  std::unique_lock lock(cacheLock);
  old.swap(cache);
  lock.unlock();  // the old entries are freed outside the lock
}

// ---- Component

struct qervaQueryComponent::parsedPayload {
  RawPayload payload;
  std::string statement;
  std::string clientContextID;
  bool readonly = false;
};

qervaQueryComponent::qervaQueryComponent(httpComponentInterface& http, configManager& mgr,
                                         const tracerComponent* tr)
    : httpComponent(http), cfgMgr(mgr), tracer(tr) {
  cfgMgr.AddConfigWatcher(this);
}

qervaQueryComponent::~qervaQueryComponent() {
  cfgMgr.RemoveConfigWatcher(this);
  tasks.Wait();
}

std::unique_ptr<qervaQueryComponent> newQERVAQueryComponent(httpComponentInterface& http, configManager& cfgMgr,
                                                            const tracerComponent* tracer) {
  return std::make_unique<qervaQueryComponent>(http, cfgMgr, tracer);
}

void qervaQueryComponent::OnNewRouteConfig(const std::shared_ptr<const routeConfig>& cfg) {
  if (!cfg) return;
  if (cfg->ContainsClusterCapability(1, "qerva", "enhancedPreparedStatements")) {
    uint32_t off = 0;
    // Names prepared the old way are not reused once the service prepares and executes at once.
    if (enhancedPreparedSupported.compare_exchange_strong(off, 1)) {
      LogDebugf("Enabling enhanced prepared statements");
      queryCache.Invalidate();
    }
  }
  useReplicaSupported.store(cfg->ContainsClusterCapability(1, "qerva", "readFromReplica") ? 2 : 1);
}

base::Result<qervaQueryComponent::parsedPayload> qervaQueryComponent::parsePayload(std::string_view text) const {
  base::Result<RawPayload> payload = RawPayload::Parse(text);
  if (!payload)
    return std::unexpected(MakeError(QERVAError{.InnerError = wrapError(payload.error(), "expected a JSON payload")}));
  parsedPayload p{.payload = std::move(*payload)};
  p.statement = p.payload.String("statement").value_or("");
  p.clientContextID = p.payload.String("client_context_id").value_or("");
  p.readonly = p.payload.Bool("readonly").value_or(false);
  // While no configuration has been seen the member is sent and the service judges it.
  if (p.payload.Has("use_replica") && useReplicaSupported.load() == 1) {
    return std::unexpected(MakeError(QERVAError{
        .InnerError = wrapError(errFeatureNotAvailable, "use replica is not supported by this cluster version")}));
  }
  return p;
}

std::shared_ptr<httpRequest> qervaQueryComponent::newRequest(const QERVAQueryOptions& opts, const parsedPayload& p,
                                                             base::Context ctx, base::CancelFunc cancel,
                                                             const RequestSpanContext& root) const {
  auto req = std::make_shared<httpRequest>();
  req->Service = QervaService;
  req->Method = "POST";
  req->Path = "/query/service";
  req->IsIdempotent = p.readonly;
  req->UniqueID = p.clientContextID;
  req->Deadline = opts.Deadline;
  req->RetryStrategy = opts.RetryStrategy;
  req->User = opts.User;
  req->Endpoint = opts.Endpoint;
  req->RootTraceContext = root;
  req->Context = std::move(ctx);
  req->CancelFunc = std::move(cancel);
  return req;
}

base::Result<std::shared_ptr<PendingOp>> qervaQueryComponent::QERVAQuery(QERVAQueryOptions opts,
                                                                         QERVAQueryCallback cb) {
  std::optional<opTelemetryHandler> handler;
  if (tracer != nullptr) handler.emplace(tracer->StartTelemeteryHandler("qerva", "QERVAQuery", opts.TraceContext));
  base::Result<parsedPayload> p = parsePayload(opts.Payload);
  if (!p) {
    if (handler) handler->Finish();
    return std::unexpected(p.error());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::shared_ptr<httpRequest> req =
      newRequest(opts, *p, ctx, cancel, handler ? handler->RootContext() : opts.TraceContext);
  tasks.Go([this, req, p = std::move(*p), cb = std::move(cb), handler = std::move(handler), cancel = cancel]() mutable {
    readerResult r = execute(req, p.payload, p.statement, Clock::now());
    if (handler) handler->Finish();
    if (!r) {
      cancel();
      cb(nullptr, r.error());
      return;
    }
    (*r)->setRelease(cancel);
    cb(std::move(*r), {});
  });
  return std::shared_ptr<PendingOp>(req);
}

qervaQueryComponent::readerResult qervaQueryComponent::execute(const std::shared_ptr<httpRequest>& reqPtr,
                                                               RawPayload& payload, const std::string& statement,
                                                               Clock::time_point start) {
  httpRequest& req = *reqPtr;
  auto leave = [&](base::Error err, int status = 0) {
    QERVAError rec = requestError(req, std::move(err), statement);
    rec.HTTPResponseCode = status;
    return MakeError(std::move(rec));
  };
  const serviceRequestHooks hooks{
      .body = [&](std::optional<base::Duration> left) -> base::Result<std::string> {
        if (left) payload.SetString("timeout", base::FormatDuration(*left));
        base::Result<std::string> body = payload.Encode();
        if (!body) return std::unexpected(leave(wrapError(body.error(), "failed to produce payload")));
        return body;
      },
      .timeout = [&](bool) { return leave(queryTimeoutError(req, start)); },
      .dispatchFailure = [&](base::Error err) { return leave(std::move(err)); },
      .failedAnswer = [&](HTTPResponse& resp) -> std::pair<base::Error, const RetryReason*> {
        QERVAError failed = parseQERVAErrorResp(req, statement, resp);
        const RetryReason* reason = failed.Errors.empty() ? nullptr : retryReasonOf(failed.Errors.front());
        return {MakeError(std::move(failed)), reason};
      },
  };
  base::Result<HTTPResponse> resp = sendServiceRequest(httpComponent, reqPtr, hooks);
  if (!resp) return std::unexpected(resp.error());
  base::Result<std::unique_ptr<queryStreamer>> streamer = newQueryStreamer(std::move(resp->Body), "results");
  if (!streamer) return std::unexpected(leave(streamer.error(), 200));
  return std::make_unique<QERVARowReader>(std::move(*streamer), resp->Endpoint, statement, resp->StatusCode);
}

base::Result<std::shared_ptr<PendingOp>> qervaQueryComponent::PreparedQERVAQuery(QERVAQueryOptions opts,
                                                                                 QERVAQueryCallback cb) {
  std::optional<opTelemetryHandler> handler;
  if (tracer != nullptr)
    handler.emplace(tracer->StartTelemeteryHandler("qerva", "PreparedQERVAQuery", opts.TraceContext));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto handle = std::make_shared<httpRequest>();
  handle->Context = ctx;
  handle->CancelFunc = cancel;
  const RequestSpanContext root = handler ? handler->RootContext() : opts.TraceContext;
  tasks.Go([this, ctx = ctx, cancel = cancel, root, opts = std::move(opts), cb = std::move(cb),
            handler = std::move(handler)] {
    readerResult r = executePrepared(ctx, cancel, root, opts);
    if (!r) {
      cancel();
      if (handler) handler->Finish();
      cb(nullptr, r.error());
      return;
    }
    if (handler) handler->Finish();
    (*r)->setRelease(cancel);
    cb(std::move(*r), {});
  });
  return std::shared_ptr<PendingOp>(handle);
}

qervaQueryComponent::readerResult qervaQueryComponent::executePrepared(base::Context ctx, base::CancelFunc cancel,
                                                                       const RequestSpanContext& root,
                                                                       const QERVAQueryOptions& opts) {
  const Clock::time_point start = Clock::now();
  base::Result<parsedPayload> parsed = parsePayload(opts.Payload);
  if (!parsed) return std::unexpected(parsed.error());
  parsedPayload& p = *parsed;
  RawPayload& payload = p.payload;
  const std::string& statement = p.statement;
  const qervaQueryCacheStatementContext key{statement, payload.String("query_context").value_or("")};

  std::optional<qervaQueryCacheEntry> cached = queryCache.Get(key);
  // One call keeps to the flag it started with.
  const bool enhanced = enhancedPreparedSupported.load() == 1;

  std::shared_ptr<httpRequest> req;
  if (cached) {
    payload.Remove("statement");
    payload.SetString("prepared", cached->name);
    if (!cached->encodedPlan.empty()) payload.SetString("encoded_plan", cached->encodedPlan);
    req = newRequest(opts, p, ctx, cancel, root);
    readerResult r = execute(req, payload, statement, start);
    if (r) return r;
    if (base::Error err = preparedStatementMaybeEvictAndRetry(*req, r.error(), start, statement, key))
      return std::unexpected(err);
    // The name went bad: prepare again, on the same request (its retries carry on).
    LogDebugf("Prepared statement failed, preparing it again");
  }

  payload.Remove("prepared");
  payload.Remove("encoded_plan");
  payload.SetString("statement", "PREPARE " + statement);
  if (enhanced)
    payload.SetBool("auto_execute", true);
  else
    payload.Remove("auto_execute");
  if (!req) req = newRequest(opts, p, ctx, cancel, root);

  for (;;) {
    readerResult r = enhanced ? executeEnhPrepared(req, payload, statement, key, start)
                              : executeOldPrepared(req, payload, statement, key, start);
    if (r) return r;
    if (base::Error err = preparedStatementMaybeEvictAndRetry(*req, r.error(), start, statement, key))
      return std::unexpected(err);
  }
}

qervaQueryComponent::readerResult qervaQueryComponent::executeEnhPrepared(
    const std::shared_ptr<httpRequest>& req, RawPayload& payload, const std::string& statement,
    const qervaQueryCacheStatementContext& key, Clock::time_point start) {
  readerResult r = execute(req, payload, statement, start);
  if (!r) return r;
  // Without a name the rows still count; the statement is prepared again next time.
  base::Result<std::string> name = (*r)->PreparedName();
  if (name) {
    queryCache.Put(key, qervaQueryCacheEntry{*name, ""});
  } else {
    const QERVAError* rec = base::As<QERVAError>(name.error());
    LogExf(LogWarn, 0, "Failed to read the prepared name of an enhanced prepared statement: {}",
           rec != nullptr ? rec->InnerError.Message() : name.error().Message());
  }
  return r;
}

qervaQueryComponent::readerResult qervaQueryComponent::executeOldPrepared(
    const std::shared_ptr<httpRequest>& req, RawPayload& payload, const std::string& statement,
    const qervaQueryCacheStatementContext& key, Clock::time_point start) {
  payload.Remove("prepared");
  payload.Remove("encoded_plan");
  payload.Remove("auto_execute");
  payload.SetString("statement", "PREPARE " + statement);
  readerResult prep = execute(req, payload, statement, start);
  if (!prep) return prep;

  QERVARowReader& reader = **prep;
  std::optional<std::string> row = reader.NextRow();
  if (row) {
    // The rest of the answer is read, so that the execution reuses its connection.
    while (reader.NextRow()) {
    }
    qervaJSONPrepData data;
    if (base::Result<void> ok = base::Unmarshal(*row, data); !ok)
      return std::unexpected(MakeError(requestError(*req, ok.error(), statement)));
    queryCache.Put(key, qervaQueryCacheEntry{data.Name, data.EncodedPlan});
    payload.Remove("statement");
    payload.SetString("prepared", data.Name);
    payload.SetString("encoded_plan", data.EncodedPlan);
    return execute(req, payload, statement, start);
  }

  // No row: the answer's late errors say why.
  base::Result<std::string> meta = reader.MetaData();
  if (!meta) {
    // A broken answer reports its own failure rather than a bare internal error.
    base::Error streamErr = reader.streamer->Err();
    return std::unexpected(MakeError(requestError(*req, streamErr ? streamErr : errCliInternalError, statement)));
  }
  parsedQERVAError parsed = parseQERVAError(*meta);
  if (parsed.entries.empty()) return std::unexpected(MakeError(requestError(*req, errCliInternalError, statement)));
  QERVAError rec =
      requestError(*req, parsed.classified ? parsed.classified : base::Error::New("query error"), statement);
  rec.ErrorText = std::move(parsed.errorText);
  rec.Errors = std::move(parsed.entries);
  return std::unexpected(MakeError(std::move(rec)));
}

base::Error qervaQueryComponent::preparedStatementMaybeEvictAndRetry(httpRequest& req, const base::Error& err,
                                                                     Clock::time_point start,
                                                                     const std::string& statement,
                                                                     const qervaQueryCacheStatementContext& key) {
  const QERVAError* qerr = base::As<QERVAError>(err);
  if (qerr == nullptr || qerr->Errors.empty()) return err;
  if (!isPreparedFailureCode(qerr->Errors.front().Code)) return err;
  queryCache.Delete(key);
  const RetryDecision decision = retryOrchMaybeRetry(req, QueryPreparedStatementFailureRetryReason);
  if (!decision.retry) return err;
  switch (waitForServiceRetry(req.Context.value_or(base::Context::Background()), req.Deadline, decision.at)) {
    case serviceRetryWait::serviceRetryAgain:
      return {};
    case serviceRetryWait::serviceRetryCancelled:
      return errRequestCanceled;
    case serviceRetryWait::serviceRetryDeadline:
      break;
  }
  return MakeError(requestError(req, queryTimeoutError(req, start), statement));
}

}  // namespace quillon
