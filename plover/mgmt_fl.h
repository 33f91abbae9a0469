// What every management provider's gRPC operations share: one op manager per operation, set from
// the operation's options, and its unary calls through the gRPC call runner.
//
// An operation (mgmtFlOp) makes its op manager with NewManager of the provider's
// flOpManagerProvider under the options' parent span, with the operation's name and span
// attributes ("db.name", "db.operation" and the like), then sets the options' context (none: one
// that never ends), the operation's idempotence, the options' retry strategy (none: the
// provider's default) and timeout (zero or below: the provider's default, the connection's query
// timeout). Finish runs when the operation goes, so its span ends on every way out and always
// carries "db.orvelle.retries" (0 when nothing was sent). Ready is CheckReadyForOp, to be asked
// before the request is made; Call runs one unary call through wrapFLOp (deadline, retries, the
// gRPC status mapped into the SDK's errors) and returns its error unchanged.
//
// A request that cannot be made from the caller's arguments is refused with refusal(): a
// GenericError around the conversion's error, nothing sent. Durations travel as unsigned 32-bit
// seconds (secondsToFL): whole seconds that do not fit are refused, since the low 32 bits would
// be a far shorter time (2^32 + 5 s would arrive as 5 s).
//
// Thread safety: an operation belongs to the task that runs it; the provider is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "plover/error_records.h"
#include "plover/fl_call_runner.h"
#include "plover/fl_op_manager.h"
#include "plover/mgmt_rest.h"
#include "quillonrpc/call.h"

namespace plover {

// Whole seconds of a non-negative duration, the fraction dropped; above UINT32_MAX an
// invalid-argument error "<setting> invalid, must be at most 4294967295 seconds".
base::Result<uint32_t> secondsToFL(base::Duration d, std::string_view setting);

class mgmtFlOp {
 public:
  mgmtFlOp(const flOpManagerProvider& provider, std::string_view opName, const spanAttributes& attributes,
           bool idempotent, const mgmtOpOptions& opts)
      : manager_(provider.NewManager(opts.ParentSpan, opName, attributes)) {
    manager_->SetContext(opts.Context);
    manager_->SetIsIdempotent(idempotent);
    manager_->SetRetryStrategy(opts.RetryStrategy);
    manager_->SetTimeout(opts.Timeout);
  }
  ~mgmtFlOp() { manager_->Finish(); }
  mgmtFlOp(const mgmtFlOp&) = delete;
  mgmtFlOp& operator=(const mgmtFlOp&) = delete;

  base::Error Ready() const { return manager_->CheckReadyForOp(); }

  // One unary call of the client's method, e.g. Call(client, &BucketAdminServiceClient::ListBuckets, req).
  template <class Client, class Req, class Resp>
  base::Result<Resp> Call(const std::shared_ptr<Client>& client,
                          base::Result<Resp> (Client::*method)(const base::Context&, const Req&,
                                                               const quillonrpc::CallOptions&),
                          const Req& req) {
    const flSendFunc<Req, Resp> send = [&client, method](const base::Context& ctx, const Req& r,
                                                         const quillonrpc::CallOptions& opts) {
      return ((*client).*method)(ctx, r, opts);
    };
    return wrapFLOp<Req, Resp>(*manager_, req, send);
  }

  flOpManagerDefault& manager() { return *manager_; }

  static base::Error refusal(base::Error conversion) { return MakeError(GenericError{std::move(conversion), {}}); }

 private:
  std::unique_ptr<flOpManagerDefault> manager_;
};

}  // namespace plover
