// The crud component's operation pattern, shared by the files that implement its operations
// (crud.cc, crud_subdoc.cc, crud_rangescan.cc): telemetry handler, frames, the request record,
// the collection-aware dispatch, the deadline timer, and one callback per operation. Internal to
// quillon; nothing outside the crud component includes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/timer.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdqrequest.h"
#include "quillon/kv/memdqrequest_pool.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/crud.h"

namespace quillon::crudimpl {

// The telemetry handler of one operation with its finished mark: the response handler and the
// synchronous error paths may both reach it, and it must end exactly once.
struct telemetry {
  explicit telemetry(opTelemetryHandler handler) : h(std::move(handler)) {}
  void finish() {
    if (!finished.exchange(true)) h.Finish();
  }
  opTelemetryHandler h;
  std::atomic<bool> finished{false};
};

// An operation's request record with its telemetry in the same allocation, from the making
// thread's free list. The request's
// callback reaches the telemetry through a plain pointer: it is a member of the same record, so
// the record outlives every call of it; the operation's own error paths hold the record too.
struct tracedRequest final : memdQRequest {
  explicit tracedRequest(opTelemetryHandler handler) : tel(std::move(handler)) {}
  telemetry tel;
};

// Exactly n bytes, written big-endian by put: in place up to a request's extras room, so that
// the usual extras reach the request without a buffer of their own, else in a shared buffer.
class extrasWriter {
 public:
  static constexpr std::size_t kInline = memdQRequest::kExtrasRoom;

  extrasWriter() = default;
  explicit extrasWriter(std::size_t n) : n_(n) {
    if (n > kInline) heap_ = std::make_shared_for_overwrite<uint8_t[]>(n);
  }
  template <class T>
  extrasWriter& put(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      data()[off_ + i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    }
    off_ += sizeof(T);
    return *this;
  }
  extrasWriter& put(std::string_view b) {
    if (!b.empty()) std::memcpy(data() + off_, b.data(), b.size());
    off_ += b.size();
    return *this;
  }
  extrasWriter& put(const memd::Bytes& b) { return put(b.view()); }
  // The bytes in a buffer they share.
  memd::Bytes bytes() const {
    if (heap_) return memd::Bytes(heap_, heap_.get(), n_);
    return memd::Bytes::Copy(std::span<const uint8_t>(room_.data(), n_));
  }
  // The bytes for req: copied into its extras room when they fit, which the view then borrows.
  memd::Bytes into(memdQRequest& req) const {
    if (heap_) return bytes();
    if (n_ == 0) return {};
    std::memcpy(req.extrasRoom.data(), room_.data(), n_);
    return memd::Bytes::Borrow(std::span<const uint8_t>(req.extrasRoom.data(), n_));
  }

 private:
  uint8_t* data() { return heap_ ? heap_.get() : room_.data(); }

  std::array<uint8_t, kInline> room_{};
  std::shared_ptr<uint8_t[]> heap_;
  std::size_t n_ = 0;
  std::size_t off_ = 0;
};

// The fields one operation puts into its request beyond the common ones.
struct opRequest {
  std::string_view name;
  memd::CmdCode command{};
  const base::Error* timeoutErr = &errAmbiguousTimeout;
  uint8_t datatype = 0;
  uint64_t cas = 0;
  extrasWriter extras;
  memd::Bytes value;
  std::optional<memd::DurabilityLevelFrame> durabilityLevel;
  std::optional<memd::DurabilityTimeoutFrame> durabilityTimeout;
  bool preserveExpiry = false;
  int replicaIdx = 0;  // the active copy
  std::string serverGroup;
  std::optional<uint16_t> vbucket;  // for a request without a key, which routing keeps
};

// The fields every options record has.
struct commonFields {
  memd::Bytes key;
  CommonKVOptions common;
};

template <class O>
commonFields commonOf(O& o) {
  return {std::move(o.Key), std::move(o.Common)};
}

// Reads sizeof(T) bytes at off; the caller has checked the length.
template <class T>
T readBE(const memd::Bytes& b, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b.data()[off + i]);
  return v;
}

inline MutationToken tokenOf(const memd::Packet& p, const memdQRequest& req) {
  if (p.extras.size() < 16) return {};
  return {req.vbucket, readBE<uint64_t>(p.extras, 0), readBE<uint64_t>(p.extras, 8)};
}

// A sub-document path's length travels in two bytes.
inline base::Error checkPathLength(std::string_view path) {
  constexpr std::size_t maxPath = 0xffff;
  if (path.size() <= maxPath) return {};
  return wrapError(errInvalidArgument,
                   fmt::format("a path of {} bytes is longer than the {} that its length field holds", path.size(), maxPath));
}

// The longest key that fits the header's key length in every encoding of the request: one byte
// with frames (user, durability, preserve expiry), two without, less the longest collection-id
// prefix the connection may add. Checked at the call, so that the caller learns the limit.
inline base::Error checkKeyLength(const memd::Bytes& key, bool framed) {
  constexpr std::size_t longestPrefix = 5;
  const std::size_t maxKey = (framed ? 0xff : 0xffff) - longestPrefix;
  if (key.size() <= maxKey) return {};
  return wrapError(errInvalidArgument, fmt::format("a key of {} bytes is longer than the {} that fit a request{}",
                                                   key.size(), maxKey, framed ? " with frames" : ""));
}

// The whole answer of one operation: a result, or the error to complete with. resp may be null.
template <class R>
using replyFn = std::function<base::Result<R>(const memdQResponse* resp, memdQRequest& req, const base::Error& err)>;

// A result built from a successful reply, or none when the reply has the wrong shape.
template <class R>
using parseFn = std::function<std::optional<R>(const memd::Packet& p, const memdQRequest& req)>;

// The operation pattern: telemetry, frames, the request record, dispatch, then the deadline timer.
// build runs before the telemetry handler starts; an error from it is returned at once (the
// handler started and finished).
// build is any callable on opRequest&, taken as it is: wrapping its captures in a std::function
// would cost an allocation per operation.
template <class R, class Build>
OpResult runOpWith(crudDispatcher* cidMgr, const std::shared_ptr<const RetryStrategy>& defaultRetry,
                   const tracerComponent* tracer, commonFields c, Build&& build, replyFn<R> reply,
                   crudCallback<R> cb) {
  // Names outlive the handler: they are literals.
  opRequest op;
  base::Error argErr = build(op);
  if (!argErr) argErr = checkKeyLength(c.key, !c.common.User.empty() || op.durabilityLevel || op.preserveExpiry);
  auto traced = makeRecord<tracedRequest>(tracer->StartTelemeteryHandler("kv", op.name, c.common.TraceContext));
  telemetry* tel = &traced->tel;
  if (argErr) {
    tel->finish();
    return std::unexpected(argErr);
  }

  std::shared_ptr<memdQRequest> req = std::move(traced);
  if (!c.common.User.empty()) req->user_impersonation_frame = memd::UserImpersonationFrame{memd::Bytes::Copy(c.common.User)};
  req->durability_level_frame = op.durabilityLevel;
  req->durability_timeout_frame = op.durabilityTimeout;
  if (op.preserveExpiry) req->preserve_expiry_frame = memd::PreserveExpiryFrame{};
  req->RetryStrategy = c.common.RetryStrategy ? c.common.RetryStrategy : defaultRetry;
  RequestSpanContext root = tel->h.RootContext();
  req->RootTraceContext = root.has_value() ? std::move(root) : c.common.TraceContext;
  req->command = op.command;
  req->datatype = op.datatype;
  req->cas = op.cas;
  req->extras = op.extras.into(*req);
  req->key = std::move(c.key);
  req->value = std::move(op.value);
  req->collection_id = c.common.CollectionID;
  req->ReplicaIdx = op.replicaIdx;
  if (op.vbucket) req->vbucket = *op.vbucket;
  req->ServerGroup = std::move(op.serverGroup);
  req->CollectionName = std::move(c.common.CollectionName);
  req->ScopeName = std::move(c.common.ScopeName);
  req->Callback = [tel, reply = std::move(reply), cb = std::move(cb)](const memdQResponse* resp, memdQRequest& r,
                                                                      const base::Error& err) {
    base::Result<R> result = reply(resp, r, err);
    tel->finish();
    if (!result) {
      cb(nullptr, result.error());
      return;
    }
    result->Internal.ResourceUnits = r.ResourceUnits();
    cb(&*result, {});
  };

  auto handle = cidMgr->Dispatch(req);
  if (!handle) {
    tel->finish();
    return handle;
  }

  if (c.common.Deadline != OpDeadline{}) {
    auto start = std::chrono::steady_clock::now();
    std::weak_ptr<memdQRequest> weak = req;
    // The name is a literal and the error a constant: the closure stays in the timer's own room.
    std::string_view name = op.name;
    const base::Error* timeoutErr = op.timeoutErr;
    // The response handler finishes the telemetry through its mark, so the cancel is given none.
    req->SetTimer(base::Timer::At(c.common.Deadline, [weak, start, name, timeoutErr]() {
      auto r = weak.lock();
      if (!r) return;
      r->cancelWithCallbackAndFinishTracer(MakeError(makeTimeoutError(start, std::string(name), *timeoutErr, *r)), nullptr);
    }));
  }
  return handle;
}

// runOpWith for operations whose every error passes through and whose reply either parses or is
// malformed (errProtocol).
// parse is any callable of parseFn's shape; a captureless one keeps the reply function inline.
template <class R, class Build, class Parse>
OpResult runOp(crudDispatcher* cidMgr, const std::shared_ptr<const RetryStrategy>& defaultRetry,
               const tracerComponent* tracer, commonFields c, Build&& build, Parse parse,
               crudCallback<R> cb) {
  replyFn<R> reply = [parse = std::move(parse)](const memdQResponse* resp, memdQRequest& r,
                                                const base::Error& err) -> base::Result<R> {
    if (err) return std::unexpected(err);
    std::optional<R> result;
    if (resp && resp->packet) result = parse(*resp->packet, r);
    if (!result) return std::unexpected(errProtocol);
    return std::move(*result);
  };
  return runOpWith<R>(cidMgr, defaultRetry, tracer, std::move(c), build, std::move(reply), std::move(cb));
}

// A durability level with its timeout frame, refused when the bucket is known not to have durable writes.
inline base::Error durabilityFrames(const bucketCapabilityVerifier* fv, memd::DurabilityLevel level,
                                    base::Duration timeout, opRequest& op) {
  if (level == 0) return {};
  if (fv && fv->HasBucketCapabilityStatus(BucketCapabilityDurableWrites, CapabilityStatusUnsupported)) {
    return errFeatureNotAvailable;
  }
  op.durabilityLevel = memd::DurabilityLevelFrame{level};
  op.durabilityTimeout = memd::DurabilityTimeoutFrame{timeout};
  return {};
}

}  // namespace quillon::crudimpl
