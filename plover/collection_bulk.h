// Bulk operations: a list of independent key-value operations on one collection run in one call
// (Do of Collection). Each entry is an operation record that carries its inputs and receives its
// own Result or Err; Do returns once every issued record has completed, and fails only when the
// collection's bulk provider cannot be had.
//
// The records are the caller's: Do borrows them (and the values they point at) until it returns,
// and only the operation that issued a record writes it, until it is queued as completed. A null
// entry is neither issued nor waited for, and stays untouched.
//
// Over the core client every entry is sent from the calling task and the core client's callbacks
// queue the completions; over gRPC each entry's call runs on a bounded set of worker threads under
// one batch context. Either way `finish` (span end and metric) runs on the calling task, once per
// record, in the order of completion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/collection.h"
#include "plover/providers.h"
#include "plover/results.h"
#include "plover/transcoding.h"

namespace plover {

// The interface of an operation record; only the eleven records below implement it.
class BulkOp {
 public:
  virtual ~BulkOp() = default;
  // Runs the completion step the provider set when it issued the record.
  virtual void finish() = 0;
  virtual void isBulkOp() const = 0;
};

// What every record embeds.
struct bulkOp : BulkOp {
  std::function<void()> finishFn;
  void finish() override {
    if (finishFn) finishFn();
  }
  void isBulkOp() const override {}
};

struct GetOp : bulkOp {
  std::string ID;
  std::optional<GetResult> Result;
  base::Error Err;
};

struct GetAndTouchOp : bulkOp {
  std::string ID;
  base::Duration Expiry{};
  std::optional<GetResult> Result;
  base::Error Err;
};

struct TouchOp : bulkOp {
  std::string ID;
  base::Duration Expiry{};
  std::optional<MutationResult> Result;
  base::Error Err;
};

struct RemoveOp : bulkOp {
  std::string ID;
  uint64_t Cas = 0;
  std::optional<MutationResult> Result;
  base::Error Err;
};

// Cas is never sent.
struct UpsertOp : bulkOp {
  std::string ID;
  plover::Value Value;  // borrowed, see above
  base::Duration Expiry{};
  uint64_t Cas = 0;
  std::optional<MutationResult> Result;
  base::Error Err;
};

struct InsertOp : bulkOp {
  std::string ID;
  plover::Value Value;
  base::Duration Expiry{};
  std::optional<MutationResult> Result;
  base::Error Err;
};

struct ReplaceOp : bulkOp {
  std::string ID;
  plover::Value Value;
  base::Duration Expiry{};
  uint64_t Cas = 0;
  std::optional<MutationResult> Result;
  base::Error Err;
};

struct AppendOp : bulkOp {
  std::string ID;
  std::string Value;
  std::optional<MutationResult> Result;
  base::Error Err;
};

struct PrependOp : bulkOp {
  std::string ID;
  std::string Value;
  std::optional<MutationResult> Result;
  base::Error Err;
};

struct IncrementOp : bulkOp {
  std::string ID;
  int64_t Delta = 0;
  int64_t Initial = 0;
  base::Duration Expiry{};
  std::optional<CounterResult> Result;
  base::Error Err;
};

struct DecrementOp : bulkOp {
  std::string ID;
  int64_t Delta = 0;
  int64_t Initial = 0;
  base::Duration Expiry{};
  std::optional<CounterResult> Result;
  base::Error Err;
};

struct BulkOpOptions {
  base::Duration Timeout{};  // the whole batch; 0: entries times the collection's KVTimeout
  TranscoderRef Transcoder;
  RetryStrategyRef RetryStrategy;  // core client only
  SpanRef ParentSpan;
  base::Context Context;  // gRPC only; none: a background context
};

// The batch timeout: Timeout, else entries times KVTimeout.
base::Duration bulkBatchTimeout(const Collection& c, const BulkOpOptions& opts, size_t entries);

}  // namespace plover
