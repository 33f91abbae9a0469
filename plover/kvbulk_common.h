// What both bulk providers share: the kind check, the opening of one entry (its span and the
// finish that ends it and records its metric), the value encoding and the wait for completions.
// Internal to the providers' sources. Thread safety: the calling task of Do runs all of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "plover/bucket.h"
#include "plover/collection_bulk.h"
#include "plover/meter.h"
#include "plover/tracing.h"

namespace plover {

// One of the eleven records (a null entry is none).
bool isBulkKind(const BulkOp* op);

// Opens the entry's span under the batch's and sets its finish: end the span, then record the
// operation with the meter (when there is one) under service "kv" and the collection's keyspace.
template <class Op>
std::shared_ptr<RequestSpan> openBulkEntry(const Collection& c, Op* op, std::string_view name,
                                           const std::shared_ptr<RequestSpan>& batchSpan, const tracerWrapper& tracer,
                                           const std::shared_ptr<meterWrapper>& meter) {
  std::shared_ptr<RequestSpan> span = c.startKvOpTrace(name, batchSpan, tracer, false);
  const auto start = std::chrono::steady_clock::now();
  const keyspace* ks = &c.keyspace;
  op->finishFn = [op, span, meter, name = std::string(name), start, ks] {
    span->End();
    if (meter) meter->ValueRecord("kv", name, start, ks, op->Err);
  };
  return span;
}

// The value encoded under a "request_encoding" span below span; on a failure the error becomes
// the record's and the record is queued as completed (false: send nothing).
template <class Op>
bool encodeBulkValue(const Collection& c, Op* op, const Value& value, const Transcoder& transcoder,
                     const std::shared_ptr<RequestSpan>& span, const tracerWrapper& tracer, std::string& bytes,
                     uint32_t& flags, const base::Channel<BulkOp*>& done) {
  std::shared_ptr<RequestSpan> encoding = c.startKvOpTrace("request_encoding", span, tracer, true);
  base::Result<encodedValue> encoded = transcoder.Encode(value);
  encoding->End();
  if (!encoded) {
    op->Err = encoded.error();
    (void)done.TrySend(op);
    return false;
  }
  bytes = std::move(encoded->bytes);
  flags = encoded->flags;
  return true;
}

// Takes n completions and runs each record's finish, in the order they arrive.
inline void awaitBulkCompletions(const base::Channel<BulkOp*>& done, size_t n) {
  const base::Context bg = base::Context::Background();
  for (size_t i = 0; i < n; ++i) {
    base::Result<std::optional<BulkOp*>> op = done.Receive(bg);
    if (op && *op && **op) (**op)->finish();
  }
}

}  // namespace plover
