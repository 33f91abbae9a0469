// The call runner of the gRPC connection: every SDK operation over gRPC sends its calls through
// it. For one call it makes the operation's retry record, sends, turns a failure into the SDK's
// error (mapFlErrorToPloverError), asks retryOrchMaybeRetry whether and when to send again, waits
// and sends again on a new call. It ends on success, on a failure that is not retried, or when
// the call's context ends; there is no attempt limit but the context's deadline.
//
// Server-streaming calls may hand in a peek that reads the first message inside the loop, so that
// a failure the server reports only with that message is retried like a failed call: the failed
// stream is cancelled and the next pass opens a new one.
//
// Failures, in this order: a mapped failure matching ErrTimeout is a TimeoutError around it at
// once; a failure without a retry reason, or one the orchestration declines, is the mapped error
// (a GenericError); a context ending during the wait before a retry is a TimeoutError around
// ErrUnambiguousTimeout when it ended by its deadline, else a GenericError around
// ErrRequestCanceled. Every TimeoutError carries the record's operation, identifier, retry
// reasons and attempts, and the time since the operation was created.
//
// Thread safety: the loop runs on the caller's task and blocks it while it waits; the record
// belongs to that one operation. Any number of operations may run the loop at once over one
// service client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "plover/fl_op_manager.h"
#include "plover/logging.h"
#include "plover/retry.h"
#include "plover/tracing.h"
#include "quillonrpc/call.h"
#include "quillonrpc/telemetry.h"

namespace plover {

// A span backed by a distributed-tracing library: the calls made under it carry the library
// span's identity to the server.
class OtelAwareRequestSpan : public RequestSpan {
 public:
  // The library span behind this one, as the call's trace context carries it.
  virtual quillonrpc::SpanContext Wrapped() = 0;
};

// The service client's method bound to its client: (context, request, call options) -> response;
// for a server-streaming method the response is the stream.
template <class Req, class Resp>
using flSendFunc = std::function<base::Result<Resp>(const base::Context&, const Req&, const quillonrpc::CallOptions&)>;

// Reads what it needs of a response (the first message of a stream, which it keeps).
template <class Resp>
using flPeekFunc = std::function<base::Error(Resp&)>;

// Which failures are retried, and for what reason; null: not retried.
using flRetryReasonFunc = std::function<const RetryReason*(const base::Error&)>;

// The error of one failed pass; nil tells the loop to send again (after its wait).
base::Error handleRetriableRequestError(const base::Context& ctx, flOpManager::clock::time_point createdAt,
                                        const base::Error& err, retriableRequestFl& req,
                                        const flRetryReasonFunc& reasonFor);

namespace fl_call_runner_detail {
void logWriting(const retriableRequestFl& req);
void logHandling(const retriableRequestFl& req);
quillonrpc::CallOptions callOptionsFor(const retriableRequestFl& req);
}  // namespace fl_call_runner_detail

template <class Req, class Resp>
base::Result<Resp> handleRetriableRequest(const base::Context& ctx, flOpManager::clock::time_point createdAt,
                                          const Req& req, retriableRequestFl& retryReq,
                                          const flSendFunc<Req, Resp>& send, const flRetryReasonFunc& reasonFor,
                                          const flPeekFunc<Resp>& peek) {
  const quillonrpc::CallOptions opts = fl_call_runner_detail::callOptionsFor(retryReq);
  for (;;) {
    fl_call_runner_detail::logWriting(retryReq);
    base::Result<Resp> resp = send(ctx, req, opts);
    fl_call_runner_detail::logHandling(retryReq);
    base::Error failed;
    if (!resp) {
      failed = resp.error();
    } else if (!peek) {
      return resp;
    } else if (base::Error peekErr = peek(*resp); !peekErr) {
      return resp;
    } else {
      failed = std::move(peekErr);
      // The failed stream goes; the next pass opens a new one.
      if constexpr (requires { (*resp)->Cancel(); }) {
        if (*resp) (*resp)->Cancel();
      }
    }
    if (base::Error err = handleRetriableRequestError(ctx, createdAt, failed, retryReq, reasonFor))
      return std::unexpected(std::move(err));
  }
}

// The loop with the op manager's record, created time and retry reasons, under parentSpan.
template <class Req, class Resp>
base::Result<Resp> wrapFLOpCtxWithPeek(const base::Context& ctx, flOpManager& opm, const Req& req,
                                       std::shared_ptr<RequestSpan> parentSpan, const flSendFunc<Req, Resp>& send,
                                       const flPeekFunc<Resp>& peek) {
  std::shared_ptr<retriableRequestFl> retryReq = newRetriableRequestFL(
      opm.OpName(), opm.IsIdempotent(), std::move(parentSpan), opm.OperationID(), opm.RetryStrategy());
  opm.SetRetryRequest(retryReq);
  return handleRetriableRequest<Req, Resp>(
      ctx, opm.CreatedAt(), req, *retryReq, send, [&opm](const base::Error& err) { return opm.RetryReasonFor(err); },
      peek);
}

// The caller's context; the op manager's span is the parent; no peek.
template <class Req, class Resp>
base::Result<Resp> wrapFLOpCtx(const base::Context& ctx, flOpManager& opm, const Req& req,
                               const flSendFunc<Req, Resp>& send) {
  return wrapFLOpCtxWithPeek<Req, Resp>(ctx, opm, req, opm.TraceSpan(), send, nullptr);
}

// Unary calls: the whole loop, waits included, under the op manager's context bounded by its
// timeout; the derived context is released on every way out.
template <class Req, class Resp>
base::Result<Resp> wrapFLOp(flOpManager& opm, const Req& req, const flSendFunc<Req, Resp>& send) {
  auto [ctx, cancel] = base::WithTimeout(opm.Context(), opm.Timeout());
  struct release {
    base::CancelFunc& cancel;
    ~release() { cancel(); }
  } guard{cancel};
  return wrapFLOpCtx<Req, Resp>(ctx, opm, req, send);
}

}  // namespace plover
