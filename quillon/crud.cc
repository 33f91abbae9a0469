#include "quillon/crud.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "quillon/collections.h"
#include "quillon/error_records.h"
#include "quillon/errors.h"
#include "quillon/memdqresponse.h"
#include "quillon/tracer_component.h"

namespace quillon {

namespace {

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

// The fields one operation puts into its request beyond the common ones.
struct opRequest {
  std::string_view name;
  memd::CmdCode command{};
  const base::Error* timeoutErr = &errAmbiguousTimeout;
  uint8_t datatype = 0;
  uint64_t cas = 0;
  memd::Bytes extras;
  memd::Bytes value;
  std::optional<memd::DurabilityLevelFrame> durabilityLevel;
  std::optional<memd::DurabilityTimeoutFrame> durabilityTimeout;
  bool preserveExpiry = false;
  int replicaIdx = 0;  // the active copy
  std::string serverGroup;
};

// The fields every options record has.
struct commonFields {
  memd::Bytes key;
  std::string collectionName;
  std::string scopeName;
  uint32_t collectionID = 0;
  std::shared_ptr<const RetryStrategy> retryStrategy;
  OpDeadline deadline{};
  std::string user;
  RequestSpanContext traceContext;
};

template <class O>
commonFields commonOf(O& o) {
  return {std::move(o.Key), std::move(o.CollectionName), std::move(o.ScopeName), o.CollectionID,
          std::move(o.RetryStrategy), o.Deadline, std::move(o.User), std::move(o.TraceContext)};
}

// An extras buffer of exactly n bytes, written big-endian by put.
class extrasWriter {
 public:
  explicit extrasWriter(std::size_t n) : buf_(n ? std::make_shared_for_overwrite<uint8_t[]>(n) : nullptr), n_(n) {}
  template <class T>
  extrasWriter& put(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      buf_.get()[off_ + i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
    }
    off_ += sizeof(T);
    return *this;
  }
  extrasWriter& put(const memd::Bytes& b) {
    if (!b.empty()) std::memcpy(buf_.get() + off_, b.data(), b.size());
    off_ += b.size();
    return *this;
  }
  memd::Bytes bytes() const {
    if (!buf_) return {};
    const uint8_t* p = buf_.get();
    return memd::Bytes(buf_, p, n_);
  }

 private:
  std::shared_ptr<uint8_t[]> buf_;
  std::size_t n_;
  std::size_t off_ = 0;
};

template <class T>
T readBE(const memd::Bytes& b, std::size_t off) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | b.data()[off + i]);
  return v;
}

MutationToken tokenOf(const memd::Packet& p, const memdQRequest& req) {
  if (p.extras.size() < 16) return {};
  return {req.vbucket, readBE<uint64_t>(p.extras, 0), readBE<uint64_t>(p.extras, 8)};
}

// A result built from the reply, or none when the reply has the wrong shape.
template <class R>
using parseFn = std::function<std::optional<R>(const memd::Packet& p, const memdQRequest& req)>;

template <class R>
parseFn<R> parseMutation() {
  return [](const memd::Packet& p, const memdQRequest& req) -> std::optional<R> {
    R r;
    r.Cas = p.cas;
    r.MutationToken = tokenOf(p, req);
    return r;
  };
}

}  // namespace

base::Result<std::shared_ptr<PendingOp>> collectionsDispatch::Dispatch(const std::shared_ptr<memdQRequest>& req) {
  return cidMgr_->Dispatch(req);
}

crudComponent::crudComponent(crudDispatcher* cidMgr, std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                             const tracerComponent* tracer, const bucketCapabilityVerifier* featureVerifier)
    : cidMgr_(cidMgr),
      defaultRetryStrategy_(std::move(defaultRetryStrategy)),
      tracer_(tracer),
      featureVerifier_(featureVerifier) {}

namespace {

// The operation pattern: telemetry, frames, the request record, dispatch, then the deadline timer.
// check runs after the telemetry handler started; an error from it is returned at once.
template <class R>
OpResult runOp(crudDispatcher* cidMgr, const std::shared_ptr<const RetryStrategy>& defaultRetry,
               const tracerComponent* tracer, commonFields c, const std::function<base::Error(opRequest&)>& build,
               parseFn<R> parse, crudCallback<R> cb) {
  // Names outlive the handler: they are literals.
  opRequest op;
  base::Error argErr = build(op);
  auto tel = std::make_shared<telemetry>(tracer->StartTelemeteryHandler("kv", op.name, c.traceContext));
  if (argErr) {
    tel->finish();
    return std::unexpected(argErr);
  }

  auto req = std::make_shared<memdQRequest>();
  if (!c.user.empty()) req->user_impersonation_frame = memd::UserImpersonationFrame{memd::Bytes::Copy(c.user)};
  req->durability_level_frame = op.durabilityLevel;
  req->durability_timeout_frame = op.durabilityTimeout;
  if (op.preserveExpiry) req->preserve_expiry_frame = memd::PreserveExpiryFrame{};
  req->RetryStrategy = c.retryStrategy ? c.retryStrategy : defaultRetry;
  RequestSpanContext root = tel->h.RootContext();
  req->RootTraceContext = root.has_value() ? std::move(root) : c.traceContext;
  req->command = op.command;
  req->datatype = op.datatype;
  req->cas = op.cas;
  req->extras = std::move(op.extras);
  req->key = std::move(c.key);
  req->value = std::move(op.value);
  req->collection_id = c.collectionID;
  req->ReplicaIdx = op.replicaIdx;
  req->ServerGroup = std::move(op.serverGroup);
  req->CollectionName = std::move(c.collectionName);
  req->ScopeName = std::move(c.scopeName);
  req->Callback = [tel, parse = std::move(parse), cb = std::move(cb)](const memdQResponse* resp, memdQRequest& r,
                                                                      const base::Error& err) {
    if (err) {
      tel->finish();
      cb(nullptr, err);
      return;
    }
    std::optional<R> result;
    if (resp && resp->packet) result = parse(*resp->packet, r);
    if (!result) {
      tel->finish();
      cb(nullptr, errProtocol);
      return;
    }
    result->Internal.ResourceUnits = r.ResourceUnits();
    tel->finish();
    cb(&*result, {});
  };

  auto handle = cidMgr->Dispatch(req);
  if (!handle) {
    tel->finish();
    return handle;
  }

  if (c.deadline != OpDeadline{}) {
    auto start = std::chrono::steady_clock::now();
    std::weak_ptr<memdQRequest> weak = req;
    std::string name(op.name);
    base::Error timeoutErr = *op.timeoutErr;
    // The response handler finishes the telemetry through its mark, so the cancel is given none.
    req->SetTimer(base::Timer::At(c.deadline, [weak, start, name = std::move(name), timeoutErr]() {
      auto r = weak.lock();
      if (!r) return;
      r->cancelWithCallbackAndFinishTracer(MakeError(makeTimeoutError(start, name, timeoutErr, *r)), nullptr);
    }));
  }
  return handle;
}

// Get's reply shape: exactly 4 bytes of extras holding the flags.
template <class R>
std::optional<R> parseGetLike(const memd::Packet& p) {
  if (p.extras.size() != 4) return std::nullopt;
  R r;
  r.Value = p.value;
  r.Flags = readBE<uint32_t>(p.extras, 0);
  r.Datatype = p.datatype;
  r.Cas = p.cas;
  return r;
}

// A durability level with its timeout frame, refused when the bucket is known not to have durable writes.
base::Error durabilityFrames(const bucketCapabilityVerifier* fv, memd::DurabilityLevel level, base::Duration timeout,
                             opRequest& op) {
  if (level == 0) return {};
  if (fv && fv->HasBucketCapabilityStatus(BucketCapabilityDurableWrites, CapabilityStatusUnsupported)) {
    return errFeatureNotAvailable;
  }
  op.durabilityLevel = memd::DurabilityLevelFrame{level};
  op.durabilityTimeout = memd::DurabilityTimeoutFrame{timeout};
  return {};
}

// Requests whose extras are one u32 (an expiry or a lock time); they change the document, so
// their deadline is ambiguous.
std::function<base::Error(opRequest&)> oneWordBuild(std::string_view name, memd::CmdCode command, uint32_t word) {
  return [name, command, word](opRequest& op) {
    op.name = name;
    op.command = command;
    op.extras = extrasWriter(4).put(word).bytes();
    return base::Error{};
  };
}

}  // namespace

OpResult crudComponent::Get(GetOptions opts, GetCallback cb) const {
  return runOp<GetResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts),
      [](opRequest& op) {
        op.name = "Get";
        op.command = memd::CmdGet;
        op.timeoutErr = &errUnambiguousTimeout;
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetResult>(p); }, std::move(cb));
}

OpResult crudComponent::GetAndTouch(GetAndTouchOptions opts, GetAndTouchCallback cb) const {
  auto build = oneWordBuild("GetAndTouch", memd::CmdGAT, opts.Expiry);
  return runOp<GetAndTouchResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build,
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetAndTouchResult>(p); }, std::move(cb));
}

OpResult crudComponent::GetAndLock(GetAndLockOptions opts, GetAndLockCallback cb) const {
  auto build = oneWordBuild("GetAndLock", memd::CmdGetLocked, opts.LockTime);
  return runOp<GetAndLockResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build,
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetAndLockResult>(p); }, std::move(cb));
}

OpResult crudComponent::GetOneReplica(GetOneReplicaOptions opts, GetReplicaCallback cb) const {
  if (opts.ReplicaIdx <= 0) return std::unexpected(errInvalidReplica);
  return runOp<GetReplicaResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts),
      [idx = opts.ReplicaIdx, group = std::move(opts.ServerGroup)](opRequest& op) mutable {
        op.name = "GetOneReplica";
        op.command = memd::CmdGetReplica;
        op.timeoutErr = &errUnambiguousTimeout;
        op.replicaIdx = idx;
        op.serverGroup = std::move(group);
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetReplicaResult>(p); }, std::move(cb));
}

OpResult crudComponent::Unlock(UnlockOptions opts, UnlockCallback cb) const {
  uint64_t cas = opts.Cas;
  return runOp<UnlockResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts),
      [cas](opRequest& op) {
        op.name = "Unlock";
        op.command = memd::CmdUnlockKey;
        op.cas = cas;
        return base::Error{};
      },
      parseMutation<UnlockResult>(), std::move(cb));
}

OpResult crudComponent::GetRandom(GetRandomOptions o, GetRandomCallback cb) const {
  commonFields c{{}, std::move(o.CollectionName), std::move(o.ScopeName), o.CollectionID,
                 std::move(o.RetryStrategy), o.Deadline, std::move(o.User), std::move(o.TraceContext)};
  return runOp<GetRandomResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, std::move(c),
      [](opRequest& op) {
        op.name = "GetRandom";
        op.command = memd::CmdGetRandom;
        op.timeoutErr = &errUnambiguousTimeout;
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) -> std::optional<GetRandomResult> {
        if (p.extras.size() != 4) return std::nullopt;
        GetRandomResult r;
        r.Key = p.key;
        r.Value = p.value;
        r.Flags = readBE<uint32_t>(p.extras, 0);
        r.Datatype = p.datatype;
        r.Cas = p.cas;
        return r;
      },
      std::move(cb));
}

OpResult crudComponent::Touch(TouchOptions opts, TouchCallback cb) const {
  auto build = oneWordBuild("Touch", memd::CmdTouch, opts.Expiry);
  return runOp<TouchResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build,
                            parseMutation<TouchResult>(), std::move(cb));
}

OpResult crudComponent::GetMeta(GetMetaOptions opts, GetMetaCallback cb) const {
  return runOp<GetMetaResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts),
      [](opRequest& op) {
        op.name = "GetMeta";
        op.command = memd::CmdGetMeta;
        op.timeoutErr = &errUnambiguousTimeout;
        op.extras = extrasWriter(1).put(uint8_t{2}).bytes();  // the reply format that ends with the datatype
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) -> std::optional<GetMetaResult> {
        if (p.extras.size() != 21) return std::nullopt;
        GetMetaResult r;
        r.Deleted = readBE<uint32_t>(p.extras, 0);
        r.Flags = readBE<uint32_t>(p.extras, 4);
        r.Expiry = readBE<uint32_t>(p.extras, 8);
        r.SeqNo = readBE<uint64_t>(p.extras, 12);
        r.Datatype = p.extras.data()[20];
        r.Value = p.value;
        r.Cas = p.cas;
        return r;
      },
      std::move(cb));
}

namespace {

struct storeFields {
  std::string_view name;
  memd::CmdCode command{};
  memd::Bytes value;
  uint32_t flags = 0;
  uint8_t datatype = 0;
  uint64_t cas = 0;
  uint32_t expiry = 0;
  memd::DurabilityLevel level{};
  base::Duration levelTimeout{};
  bool preserveExpiry = false;
};

std::function<base::Error(opRequest&)> storeBuild(const bucketCapabilityVerifier* fv, storeFields s) {
  return [fv, s = std::move(s)](opRequest& op) mutable {
    op.name = s.name;
    op.command = s.command;
    if (auto err = durabilityFrames(fv, s.level, s.levelTimeout, op)) return err;
    op.preserveExpiry = s.preserveExpiry;
    op.datatype = s.datatype;
    op.cas = s.cas;
    op.value = std::move(s.value);
    op.extras = extrasWriter(8).put(s.flags).put(s.expiry).bytes();
    return base::Error{};
  };
}

}  // namespace

OpResult crudComponent::Set(SetOptions o, StoreCallback cb) const {
  storeFields s{"Set", memd::CmdSet, std::move(o.Value), o.Flags, o.Datatype, 0, o.Expiry, o.DurabilityLevel,
                o.DurabilityLevelTimeout, o.PreserveExpiry};
  return runOp<StoreResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
                            storeBuild(featureVerifier_, std::move(s)),
                            parseMutation<StoreResult>(), std::move(cb));
}

OpResult crudComponent::Add(AddOptions o, StoreCallback cb) const {
  storeFields s{"Add", memd::CmdAdd, std::move(o.Value), o.Flags, o.Datatype, 0, o.Expiry, o.DurabilityLevel,
                o.DurabilityLevelTimeout, false};
  return runOp<StoreResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
                            storeBuild(featureVerifier_, std::move(s)),
                            parseMutation<StoreResult>(), std::move(cb));
}

OpResult crudComponent::Replace(ReplaceOptions o, StoreCallback cb) const {
  // Checked before the telemetry handler starts: nothing of the operation exists yet.
  if (o.PreserveExpiry && o.Expiry != 0) {
    return std::unexpected(wrapError(errInvalidArgument, "cannot use preserve expiry and an expiry > 0 for replace"));
  }
  storeFields s{"Replace", memd::CmdReplace, std::move(o.Value), o.Flags, o.Datatype, o.Cas, o.Expiry,
                o.DurabilityLevel, o.DurabilityLevelTimeout, o.PreserveExpiry};
  return runOp<StoreResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
                            storeBuild(featureVerifier_, std::move(s)),
                            parseMutation<StoreResult>(), std::move(cb));
}

OpResult crudComponent::Delete(DeleteOptions o, DeleteCallback cb) const {
  auto fv = featureVerifier_;
  return runOp<DeleteResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
      [fv, cas = o.Cas, level = o.DurabilityLevel, timeout = o.DurabilityLevelTimeout](opRequest& op) {
        op.name = "Delete";
        op.command = memd::CmdDelete;
        op.cas = cas;
        return durabilityFrames(fv, level, timeout, op);
      },
      parseMutation<DeleteResult>(), std::move(cb));
}

OpResult crudComponent::Append(AdjoinOptions o, AdjoinCallback cb) const {
  return adjoin("Append", memd::CmdAppend, std::move(o), std::move(cb));
}
OpResult crudComponent::Prepend(AdjoinOptions o, AdjoinCallback cb) const {
  return adjoin("Prepend", memd::CmdPrepend, std::move(o), std::move(cb));
}

OpResult crudComponent::adjoin(std::string_view name, memd::CmdCode command, AdjoinOptions o,
                               AdjoinCallback cb) const {
  auto fv = featureVerifier_;
  return runOp<AdjoinResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
      [fv, name, command, value = std::move(o.Value), cas = o.Cas, level = o.DurabilityLevel,
       timeout = o.DurabilityLevelTimeout, preserve = o.PreserveExpiry](opRequest& op) mutable {
        op.name = name;
        op.command = command;
        if (auto err = durabilityFrames(fv, level, timeout, op)) return err;
        op.preserveExpiry = preserve;
        op.cas = cas;
        op.value = std::move(value);
        return base::Error{};
      },
      parseMutation<AdjoinResult>(), std::move(cb));
}

OpResult crudComponent::Increment(CounterOptions o, CounterCallback cb) const {
  return counter("Increment", memd::CmdIncrement, std::move(o), std::move(cb));
}
OpResult crudComponent::Decrement(CounterOptions o, CounterCallback cb) const {
  return counter("Decrement", memd::CmdDecrement, std::move(o), std::move(cb));
}

OpResult crudComponent::counter(std::string_view name, memd::CmdCode command, CounterOptions o,
                                CounterCallback cb) const {
  auto fv = featureVerifier_;
  return runOp<CounterResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
      [fv, name, command, delta = o.Delta, initial = o.Initial, expiry = o.Expiry, cas = o.Cas,
       level = o.DurabilityLevel, timeout = o.DurabilityLevelTimeout, preserve = o.PreserveExpiry](opRequest& op) {
        op.name = name;
        op.command = command;
        // All ones: never create the document, told to the server by the expiry 0xFFFFFFFF.
        constexpr uint64_t noCreate = ~uint64_t{0};
        if (initial == noCreate && expiry != 0) return errInvalidArgument;
        if (auto err = durabilityFrames(fv, level, timeout, op)) return err;
        op.preserveExpiry = preserve;
        op.cas = cas;
        op.extras = extrasWriter(20)
                        .put(delta)
                        .put(initial == noCreate ? uint64_t{0} : initial)
                        .put(initial == noCreate ? ~uint32_t{0} : expiry)
                        .bytes();
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest& req) -> std::optional<CounterResult> {
        if (p.value.size() != 8) return std::nullopt;
        CounterResult r;
        r.Value = readBE<uint64_t>(p.value, 0);
        r.Cas = p.cas;
        r.MutationToken = tokenOf(p, req);
        return r;
      },
      std::move(cb));
}

namespace {

// The with-metadata writes: 30 fixed bytes, then Extra; the caller's CAS travels only here.
std::function<base::Error(opRequest&)> withMetaBuild(std::string_view name, memd::CmdCode command,
                                                     SetMetaOptions& o) {
  return [name, command, value = std::move(o.Value), extra = std::move(o.Extra), datatype = o.Datatype,
          options = o.Options, flags = o.Flags, expiry = o.Expiry, cas = o.Cas, revNo = o.RevNo](opRequest& op) mutable {
    op.name = name;
    op.command = command;
    // The header gives the extras, 30 bytes and the block, an 8-bit length; a longer block
    // cannot be encoded, and a packet that fails to encode closes its connection with every
    // request in flight on it.
    if (extra.size() > kMaxWithMetaExtra) {
      return wrapError(errInvalidArgument,
                       fmt::format("extra metadata of {} bytes is longer than {}", extra.size(), kMaxWithMetaExtra));
    }
    op.datatype = datatype;
    op.value = std::move(value);
    op.extras = extrasWriter(30 + extra.size())
                    .put(flags)
                    .put(expiry)
                    .put(revNo)
                    .put(cas)
                    .put(options)
                    .put(static_cast<uint16_t>(extra.size()))
                    .put(extra)
                    .bytes();
    return base::Error{};
  };
}

}  // namespace

OpResult crudComponent::SetMeta(SetMetaOptions o, SetMetaCallback cb) const {
  auto build = withMetaBuild("SetMeta", memd::CmdSetMeta, o);
  return runOp<SetMetaResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o), build,
                              parseMutation<SetMetaResult>(), std::move(cb));
}

OpResult crudComponent::DeleteMeta(DeleteMetaOptions o, DeleteMetaCallback cb) const {
  auto build = withMetaBuild("DeleteMeta", memd::CmdDelMeta, o);
  return runOp<DeleteMetaResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o), build,
                                 parseMutation<DeleteMetaResult>(), std::move(cb));
}

}  // namespace quillon
