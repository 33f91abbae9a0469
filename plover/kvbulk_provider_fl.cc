// The gRPC bulk provider: the calling task opens each entry's span, encodes its value and builds
// its request; the call itself runs on a bounded executor under the batch context, without
// retries, and queues the record; the calling task takes the completions and runs each finish.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/executor.h"
#include "farlightdefs/genproto/orvelle/kv/v1/kv.pb.h"
#include "plover/collection_bulk.h"
#include "plover/fl_call_runner.h"
#include "plover/fl_providers.h"
#include "plover/grpc_errors.h"
#include "plover/kv_fl_common.h"
#include "plover/kvbulk_common.h"
#include "plover/kvopmanager_core.h"
#include "plover/logging.h"
#include "quillonrpc/services.h"

namespace plover {
namespace {

namespace kvv1 = ::orvelle::kv::v1;
using kvfl::counterOf;
using kvfl::mutationOf;
using kvfl::setPositiveExpiry;
using kvfl::tokenOf;
using client_t = quillonrpc::KvServiceClient;

// What the entries of one Do call share. The references are borrowed from Do's frame, so nothing
// that runs on a worker may keep the batch itself; send copies out what the call needs. Copies of
// done refer to one queue, which is how a worker's completion reaches the calling task.
struct flBatch {
  const Collection& c;
  kvBulkProviderFl& p;
  std::shared_ptr<RequestSpan> span;
  std::shared_ptr<const Transcoder> transcoder;
  base::Channel<BulkOp*> done;
  base::Context ctx;
  base::Executor& workers;
};

// A template because the generated requests have these setters under the same names but no common
// base that declares them.
template <class Req>
void setLocation(Req& req, const Collection& c, const std::string& id) {
  req.set_bucket_name(c.bucketName());
  req.set_scope_name(c.scopeName);
  req.set_collection_name(c.collectionName);
  req.set_key(id);
}

// Compressed content is handed over as it came, not decompressed.
template <class Resp>
GetResult rawReadOf(const std::shared_ptr<const Transcoder>& transcoder, const Resp& r) {
  // With neither form of content in the response, contents stays empty while the CAS and flags are
  // still filled in.
  GetResult g;
  g.cas = r.cas();
  g.transcoder = transcoder;
  g.flags = r.content_flags();
  if (r.has_content_uncompressed()) {
    g.contents = r.content_uncompressed();
  } else if (r.has_content_compressed()) {
    logWarnf("orvelle2 does not currently support compressed content, passing through compressed value");
    g.contents = r.content_compressed();
  }
  return g;
}

// Runs the call on a worker and queues the record with its result or mapped error.
template <class Op, class Req, class Resp, class Build>
void send(const flBatch& b, Op* op, const std::shared_ptr<RequestSpan>& span, Req req,
          base::Result<Resp> (client_t::*fn)(const base::Context&, const Req&, const quillonrpc::CallOptions&),
          bool readOnly, Build build) {
  quillonrpc::CallOptions callOpts;
  // Only a span that wraps an OpenTelemetry one can be passed to the call; with another kind
  // callOpts.span is left as it was.
  if (auto* aware = dynamic_cast<OtelAwareRequestSpan*>(span.get())) callOpts.span = aware->Wrapped();
  // Everything is captured by value because the lambda runs after send has returned. The record is
  // the exception: op is a plain pointer, so the caller's record must live until Do returns, and
  // no other thread may touch it until it is queued.
  b.workers.Go([client = b.p.client, ctx = b.ctx, done = b.done, op, req = std::move(req), callOpts, fn, readOnly,
                build = std::move(build)] {
    // Exactly one of Result and Err is written, and before the record is queued: the calling task
    // reads it once it takes it from the queue. The queue has a place for every entry, so TrySend
    // need not wait for room.
    base::Result<Resp> resp = ((*client).*fn)(ctx, req, callOpts);
    if (resp)
      op->Result = build(*resp);
    else
      op->Err = mapFlErrorToPloverError(resp.error(), readOnly);
    (void)done.TrySend(op);
  });
}

// False means that the entry failed while encoding and must not be sent. Do still counts it as
// issued, so its completion has to come through the channel, which is why encodeBulkValue is given
// b.done. Sending it as well would queue the record twice.
template <class Req>
bool storeContent(const flBatch& b, auto* op, const Value& value, const std::shared_ptr<RequestSpan>& span,
                  Req& req) {
  std::string bytes;
  uint32_t flags = 0;
  if (!encodeBulkValue(b.c, op, value, *b.transcoder, span, *b.p.tracer, bytes, flags, b.done)) return false;
  req.set_content_uncompressed(std::move(bytes));
  req.set_content_flags(flags);
  return true;
}

// The cast keeps the bits of a negative delta: -1 goes out as 2^64 - 1. The initial value is set
// even when it is 0, whereas an expiry of zero leaves its field absent.
template <class Req>
void setCounter(Req& req, const auto& op) {
  req.set_delta(static_cast<uint64_t>(op.Delta));
  setPositiveExpiry(req, op.Expiry);
  req.set_initial(op.Initial);
}

// Picks the branch by the record's dynamic type. Each branch opens the entry's span first, so that
// encoding and call both fall under it, then builds the request and hands it to send.
void issue(const flBatch& b, BulkOp* any) {
  auto open = [&](auto* op, std::string_view name) {
    return openBulkEntry(b.c, op, name, b.span, *b.p.tracer, b.p.meter);
  };
  // A copy of the shared pointer for the lambdas below, which run on a worker and may not reach
  // back into the batch.
  auto tc = b.transcoder;
  if (auto* op = dynamic_cast<GetOp*>(any)) {
    auto span = open(op, "get");
    kvv1::GetRequest req;
    setLocation(req, b.c, op->ID);
    // The only call marked read-only. The flag decides how an error is mapped: a missed deadline
    // becomes an unambiguous timeout here and an ambiguous one for the other kinds, which may have
    // changed the document.
    send(b, op, span, std::move(req), &client_t::Get, true,
         [tc](const kvv1::GetResponse& r) { return rawReadOf(tc, r); });
    return;
  }
  if (auto* op = dynamic_cast<GetAndTouchOp*>(any)) {
    auto span = open(op, "get_and_touch");
    kvv1::GetAndTouchRequest req;
    setLocation(req, b.c, op->ID);
    // Set even when zero, and cut to whole seconds: 1500 ms is sent as 1.
    req.set_expiry_secs(durationToSeconds32(op->Expiry));
    send(b, op, span, std::move(req), &client_t::GetAndTouch, false,
         [tc](const kvv1::GetAndTouchResponse& r) { return rawReadOf(tc, r); });
    return;
  }
  if (auto* op = dynamic_cast<TouchOp*>(any)) {
    auto span = open(op, "touch");
    kvv1::TouchRequest req;
    setLocation(req, b.c, op->ID);
    req.set_expiry_secs(durationToSeconds32(op->Expiry));
    send(b, op, span, std::move(req), &client_t::Touch, false,
         [](const kvv1::TouchResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<RemoveOp*>(any)) {
    auto span = open(op, "remove");
    kvv1::RemoveRequest req;
    setLocation(req, b.c, op->ID);
    // Zero stands for no CAS, so the field is left absent rather than sent as 0.
    if (op->Cas != 0) req.set_cas(op->Cas);
    send(b, op, span, std::move(req), &client_t::Remove, false,
         [](const kvv1::RemoveResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<UpsertOp*>(any)) {
    auto span = open(op, "upsert");
    kvv1::UpsertRequest req;
    setLocation(req, b.c, op->ID);
    // The record is already on its way through the queue when this fails, so the branch ends
    // without a send.
    if (!storeContent(b, op, op->Value, span, req)) return;
    // Present for any positive duration, though in whole seconds: 500 ms sets the field to 0.
    setPositiveExpiry(req, op->Expiry);
    send(b, op, span, std::move(req), &client_t::Upsert, false,
         [](const kvv1::UpsertResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<InsertOp*>(any)) {
    auto span = open(op, "insert");
    kvv1::InsertRequest req;
    setLocation(req, b.c, op->ID);
    if (!storeContent(b, op, op->Value, span, req)) return;
    setPositiveExpiry(req, op->Expiry);
    send(b, op, span, std::move(req), &client_t::Insert, false,
         [](const kvv1::InsertResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<ReplaceOp*>(any)) {
    auto span = open(op, "replace");
    kvv1::ReplaceRequest req;
    setLocation(req, b.c, op->ID);
    if (!storeContent(b, op, op->Value, span, req)) return;
    // Unlike the upsert, which ignores the record's Cas, a replace sends it when it is not zero.
    if (op->Cas != 0) req.set_cas(op->Cas);
    setPositiveExpiry(req, op->Expiry);
    send(b, op, span, std::move(req), &client_t::Replace, false,
         [](const kvv1::ReplaceResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<AppendOp*>(any)) {
    auto span = open(op, "append");
    kvv1::AppendRequest req;
    setLocation(req, b.c, op->ID);
    // The bytes go as they are: no transcoder is used, so there is no encoding step to fail and
    // there are no flags to send.
    req.set_content(op->Value);
    send(b, op, span, std::move(req), &client_t::Append, false,
         [](const kvv1::AppendResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<PrependOp*>(any)) {
    auto span = open(op, "prepend");
    kvv1::PrependRequest req;
    setLocation(req, b.c, op->ID);
    req.set_content(op->Value);
    send(b, op, span, std::move(req), &client_t::Prepend, false,
         [](const kvv1::PrependResponse& r) { return mutationOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<IncrementOp*>(any)) {
    auto span = open(op, "increment");
    kvv1::IncrementRequest req;
    setLocation(req, b.c, op->ID);
    setCounter(req, *op);
    send(b, op, span, std::move(req), &client_t::Increment, false,
         [](const kvv1::IncrementResponse& r) { return counterOf(r); });
    return;
  }
  if (auto* op = dynamic_cast<DecrementOp*>(any)) {
    auto span = open(op, "decrement");
    kvv1::DecrementRequest req;
    setLocation(req, b.c, op->ID);
    setCounter(req, *op);
    send(b, op, span, std::move(req), &client_t::Decrement, false,
         [](const kvv1::DecrementResponse& r) { return counterOf(r); });
  }
}

}  // namespace

std::shared_ptr<RequestSpan> kvBulkProviderFl::StartKvOpTrace(const Collection& c, std::string_view operationName,
                                                             const std::shared_ptr<RequestSpan>& parent,
                                                             bool noAttributes) {
  return c.startKvOpTrace(operationName, parent, *tracer, noAttributes);
}

// The returned error is always empty; what went wrong with an entry is found in its record alone.
base::Error kvBulkProviderFl::Do(const Collection& c, const std::vector<BulkOp*>& ops, const BulkOpOptions& opts) {
  std::shared_ptr<RequestSpan> span = StartKvOpTrace(c, "bulk", opts.ParentSpan, false);
  // Ends the batch span when Do is left, which is after the block below has waited for the workers
  // and so after the entries' calls.
  struct ender {
    std::shared_ptr<RequestSpan>& s;
    ~ender() { s->End(); }
  } end{span};

  // One deadline for the whole batch, worked out from the length of the list, empty entries
  // included.
  auto [ctx, cancel] = base::WithTimeout(opts.Context, bulkBatchTimeout(c, opts, ops.size()));
  size_t issued = 0;
  {
    // Declared inside the block so that its destruction (which waits for every call) comes
    // before the context is cancelled.
    base::Executor workers(static_cast<int>(std::min<size_t>(ops.size(), maxWorkers)));
    flBatch b{c,
              *this,
              span,
              opts.Transcoder ? opts.Transcoder : std::shared_ptr<const Transcoder>(c.transcoder),
              base::Channel<BulkOp*>::New(ops.size()),
              ctx,
              workers};
    for (BulkOp* op : ops) {
      // Skipped entries, null ones among them, are not counted: nothing would ever be queued for
      // them.
      if (!isBulkKind(op)) continue;
      issue(b, op);
      ++issued;
    }
    // Takes as many completions as were issued. Waiting for one more would never end, and for one
    // less would leave a record unfinished.
    awaitBulkCompletions(b.done, issued);
  }
  // No call is running any more at this point, so this only releases the context.
  cancel();
  return {};
}

}  // namespace plover
