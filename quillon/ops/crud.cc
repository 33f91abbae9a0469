/*
 * Implements the key-value document operations, each as two functions given to runOp: a build step
 * that fills an opRequest with the command, extras, value and CAS, and a parse step that turns the
 * reply packet into the operation's result type. Operations with the same wire layout share these
 * steps, so a change to one of the shared builders or parsers reaches several commands. A build
 * step returns an error to refuse the operation; a parse step returns nullopt for a reply of the
 * wrong shape. The requests leave through cidMgr_, and the methods are const and keep nothing of
 * an operation in the component.
 */
#include "quillon/ops/crud.h"
#include "quillon/ops/crud_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/timer.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdqresponse.h"
#include "quillon/kv/tracer_component.h"
#include "quillon/ops/collections.h"

namespace quillon {

using namespace crudimpl;

// Hands the request on unchanged and returns the collections component's handle or error as it is,
// so that component's rule holds here too: a request refused with an error never has its callback
// called.
base::Result<std::shared_ptr<PendingOp>> collectionsDispatch::Dispatch(const std::shared_ptr<memdQRequest>& req) {
  return cidMgr_->Dispatch(req);
}

// The dispatcher, tracer and feature verifier come as plain pointers and must stay alive as long
// as operations can be started; the retry strategy is shared.
crudComponent::crudComponent(crudDispatcher* cidMgr, std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                             const tracerComponent* tracer, const bucketCapabilityVerifier* featureVerifier,
                             crudProviders providers)
    : cidMgr_(cidMgr),
      defaultRetryStrategy_(std::move(defaultRetryStrategy)),
      tracer_(tracer),
      featureVerifier_(featureVerifier),
      providers_(providers) {}

namespace {

// The parse step for replies that matter only for their CAS and mutation token. The token needs
// the request as well as the packet, which is why parse steps receive both. It never returns
// nullopt: extras or a value of any length are accepted.
template <class R>
auto parseMutation() {
  return [](const memd::Packet& p, const memdQRequest& req) -> std::optional<R> {
    R r;
    r.Cas = p.cas;
    r.MutationToken = tokenOf(p, req);
    return r;
  };
}

// Get's reply shape: exactly 4 bytes of extras holding the flags.
template <class R>
std::optional<R> parseGetLike(const memd::Packet& p) {
  // Checked before readBE, which takes 4 bytes at offset 0. Longer extras are refused too, not cut
  // short.
  if (p.extras.size() != 4) return std::nullopt;
  R r;
  r.Value = p.value;
  r.Flags = readBE<uint32_t>(p.extras, 0);
  r.Datatype = p.datatype;
  r.Cas = p.cas;
  return r;
}

// Requests whose extras are one u32 (an expiry or a lock time); they change the document, so
// their deadline is ambiguous.
auto oneWordBuild(std::string_view name, memd::CmdCode command, uint32_t word) {
  // name is captured as a view, not as a copy of the text, so callers must pass a string that
  // outlives the request, such as the literals used here. timeoutErr is not set, so it keeps
  // opRequest's default.
  return [name, command, word](opRequest& op) {
    op.name = name;
    op.command = command;
    op.extras = extrasWriter(4).put(word);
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
        // A read changes nothing, so a missed deadline leaves no doubt about the document's state
        // and the caller may simply try again.
        op.timeoutErr = &errUnambiguousTimeout;
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetResult>(p); }, std::move(cb));
}

OpResult crudComponent::GetAndTouch(GetAndTouchOptions opts, GetAndTouchCallback cb) const {
  // The expiry is copied into the build step, which therefore no longer needs opts.
  auto build = oneWordBuild("GetAndTouch", memd::CmdGAT, opts.Expiry);
  return runOp<GetAndTouchResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build,
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetAndTouchResult>(p); }, std::move(cb));
}

// Same request and reply layout as GetAndTouch, with the lock time in place of the expiry. The Cas
// in the result is the one to pass to Unlock.
OpResult crudComponent::GetAndLock(GetAndLockOptions opts, GetAndLockCallback cb) const {
  auto build = oneWordBuild("GetAndLock", memd::CmdGetLocked, opts.LockTime);
  return runOp<GetAndLockResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build,
      [](const memd::Packet& p, const memdQRequest&) { return parseGetLike<GetAndLockResult>(p); }, std::move(cb));
}

OpResult crudComponent::GetOneReplica(GetOneReplicaOptions opts, GetReplicaCallback cb) const {
  // Refused before runOp, so nothing has been started and cb is never called. Index 1 is the first
  // accepted; 0 and negative values fail.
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
  // Put together by hand instead of with commonOf: this operation has no document key to take from
  // its options, so the first member stays empty.
  commonFields c{{}, std::move(o.Common)};
  return runOp<GetRandomResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, std::move(c),
      [](opRequest& op) {
        op.name = "GetRandom";
        op.command = memd::CmdGetRandom;
        op.timeoutErr = &errUnambiguousTimeout;
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) -> std::optional<GetRandomResult> {
        // The same 4-byte rule as in parseGetLike, written out here because this result also has a
        // Key.
        if (p.extras.size() != 4) return std::nullopt;
        GetRandomResult r;
        // The server picks the document, so its key is known only from the reply.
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
  // Shares the request layout with GetAndTouch but not the reply: no document comes back, so the
  // mutation parser is used and the extras' length is not checked.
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
        // The type matters: uint8_t makes this one byte, matching the writer's size of 1, where a
        // bare 2 would be an int.
        op.extras = extrasWriter(1).put(uint8_t{2});  // the reply format that ends with the datatype
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest&) -> std::optional<GetMetaResult> {
        // 21 is 4 + 4 + 4 + 8 + 1: deleted at offset 0, flags at 4, expiry at 8, sequence number
        // at 12, datatype at 20. A 20-byte reply without the datatype is refused as well, so the
        // read of byte 20 below stays in range.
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

// Set, Add and Replace fill this by position, so the order of the fields is part of the contract.
// Swapping flags and expiry, both uint32_t, would still compile and would send each in the other's
// place.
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

auto storeBuild(const bucketCapabilityVerifier* fv, storeFields s) {
  return [fv, s = std::move(s)](opRequest& op) mutable {
    op.name = s.name;
    op.command = s.command;
    // Comes before the value is moved, so a durability level that is refused ends the step with s
    // still whole.
    if (auto err = durabilityFrames(fv, s.level, s.levelTimeout, op)) return err;
    op.preserveExpiry = s.preserveExpiry;
    op.datatype = s.datatype;
    op.cas = s.cas;
    // Moved, not copied, so the step can fill only one request.
    op.value = std::move(s.value);
    // Eight bytes, flags first and then expiry; the order of the puts is the order on the wire.
    op.extras = extrasWriter(8).put(s.flags).put(s.expiry);
    return base::Error{};
  };
}

}  // namespace

OpResult crudComponent::Set(SetOptions o, StoreCallback cb) const {
  // The fixed 0 is the CAS: a set does not depend on the document's current version. o.Value is
  // moved out here, before commonOf(o) runs, so commonOf must not need it.
  storeFields s{"Set", memd::CmdSet, std::move(o.Value), o.Flags, o.Datatype, 0, o.Expiry, o.DurabilityLevel,
                o.DurabilityLevelTimeout, o.PreserveExpiry};
  return runOp<StoreResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
                            storeBuild(featureVerifier_, std::move(s)),
                            parseMutation<StoreResult>(), std::move(cb));
}

OpResult crudComponent::Add(AddOptions o, StoreCallback cb) const {
  // CAS 0 and no preserved expiry, since an add succeeds only where no document exists: there is
  // no version to compare and no expiry to keep.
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
  // Unlike Set and Add this passes the caller's CAS, so the replace can be tied to the version the
  // caller has read.
  storeFields s{"Replace", memd::CmdReplace, std::move(o.Value), o.Flags, o.Datatype, o.Cas, o.Expiry,
                o.DurabilityLevel, o.DurabilityLevelTimeout, o.PreserveExpiry};
  return runOp<StoreResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
                            storeBuild(featureVerifier_, std::move(s)),
                            parseMutation<StoreResult>(), std::move(cb));
}

OpResult crudComponent::Delete(DeleteOptions o, DeleteCallback cb) const {
  // A copy of the pointer, so that the build step does not have to capture the component itself.
  auto fv = featureVerifier_;
  return runOp<DeleteResult>(
      cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o),
      [fv, cas = o.Cas, level = o.DurabilityLevel, timeout = o.DurabilityLevelTimeout](opRequest& op) {
        op.name = "Delete";
        op.command = memd::CmdDelete;
        op.cas = cas;
        // The last step's error is the result of the whole build; an empty one lets the request
        // go. A delete has neither extras nor a value.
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

// Append and Prepend differ only in name and command. Neither sends extras: the document keeps its
// flags, and there is no field for a new expiry.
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

// Shared by Increment and Decrement, which differ only in name and command; the sign lies in the
// command, so delta is passed on as given.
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
        // The expiry field is needed for the marker, so an expiry of the caller's own cannot be
        // sent with it. An initial value of all ones with expiry 60 is refused here, before the
        // durability check.
        if (initial == noCreate && expiry != 0) return errInvalidArgument;
        if (auto err = durabilityFrames(fv, level, timeout, op)) return err;
        op.preserveExpiry = preserve;
        op.cas = cas;
        // 20 bytes: delta 8, initial 8, expiry 4. Initial 10 with expiry 60 is sent as it is; all
        // ones with expiry 0 is sent as initial 0 and expiry 0xFFFFFFFF, so the caller's marker
        // itself never reaches the server as a starting value.
        op.extras = extrasWriter(20)
                        .put(delta)
                        .put(initial == noCreate ? uint64_t{0} : initial)
                        .put(initial == noCreate ? ~uint32_t{0} : expiry);
        return base::Error{};
      },
      [](const memd::Packet& p, const memdQRequest& req) -> std::optional<CounterResult> {
        // The counter's new value comes back as an 8-byte big-endian number, not as text; any
        // other length is refused before readBE.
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
auto withMetaBuild(std::string_view name, memd::CmdCode command, SetMetaOptions& o) {
  return [name, command, value = std::move(o.Value), extra = std::move(o.Extra), datatype = o.Datatype,
          options = o.Options, flags = o.Flags, expiry = o.Expiry, cas = o.Cas, revNo = o.RevNo](opRequest& op) mutable {
    op.name = name;
    op.command = command;
    // The header gives the extras, 30 bytes and the block, an 8-bit length: checked here, so that
    // the caller learns the limit.
    if (extra.size() > kMaxWithMetaExtra) {
      return wrapError(errInvalidArgument,
                       fmt::format("extra metadata of {} bytes is longer than {}", extra.size(), kMaxWithMetaExtra));
    }
    op.datatype = datatype;
    op.value = std::move(value);
    // The fixed part is flags 4, expiry 4, revision 8, CAS 8, options 4 and the block's length 2,
    // together 30. The length is written even when the block is empty, and the check above keeps
    // it well within 16 bits.
    op.extras = extrasWriter(30 + extra.size())
                    .put(flags)
                    .put(expiry)
                    .put(revNo)
                    .put(cas)
                    .put(options)
                    .put(static_cast<uint16_t>(extra.size()))
                    .put(extra);
    return base::Error{};
  };
}

}  // namespace

OpResult crudComponent::SetMeta(SetMetaOptions o, SetMetaCallback cb) const {
  // Runs before commonOf(o), so commonOf sees options whose Value and Extra are already gone and
  // must not rely on them.
  auto build = withMetaBuild("SetMeta", memd::CmdSetMeta, o);
  return runOp<SetMetaResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o), build,
                              parseMutation<SetMetaResult>(), std::move(cb));
}

OpResult crudComponent::DeleteMeta(DeleteMetaOptions o, DeleteMetaCallback cb) const {
  // The same layout as SetMeta, including whatever o.Value holds; only the name and the command
  // differ.
  auto build = withMetaBuild("DeleteMeta", memd::CmdDelMeta, o);
  return runOp<DeleteMetaResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(o), build,
                                 parseMutation<DeleteMetaResult>(), std::move(cb));
}

}  // namespace quillon
