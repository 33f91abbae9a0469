/*
 * Builds the two observe requests and decodes their replies. Each call gives runOp a pair of
 * functions: build fills in the opRequest or returns an error, and parse turns a response packet
 * into a result, or returns nullopt when the body does not have the expected layout. The build
 * functions capture the values they need, not the component, though the bucketUtils pointer among
 * them is still borrowed. Neither request sets a key of its own; what identifies the document or
 * the history goes into the value.
 */
#include "quillon/ops/observe.h"

#include <utility>

#include "quillon/ops/crud_internal.h"

namespace quillon {

using namespace crudimpl;

namespace {

// The common fields of a request that carries no key of its own.
template <class O>
commonFields keylessOf(O& o) {
  // The initialisers are positional and must follow the field order of commonFields. The strategy,
  // user and trace context are moved out of o, so a caller must not read them from its options
  // afterwards.
  return {{}, {{}, {}, 0, std::move(o.RetryStrategy), o.Deadline, std::move(o.User), std::move(o.TraceContext)}};
}

}  // namespace

observeComponent::observeComponent(crudDispatcher* cidMgr, std::shared_ptr<const RetryStrategy> defaultRetryStrategy,
                                   const tracerComponent* tracer, const bucketUtilsProvider* bucketUtils,
                                   bool collectionsEnabled)
    : cidMgr_(cidMgr),
      defaultRetryStrategy_(std::move(defaultRetryStrategy)),
      tracer_(tracer),
      bucketUtils_(bucketUtils),
      collectionsEnabled_(collectionsEnabled) {}

OpResult observeComponent::Observe(ObserveOptions opts, ObserveCallback cb) const {
  const bucketUtilsProvider* utils = bucketUtils_;
  const bool collections = collectionsEnabled_;
  // Read before the next line moves opts.Common away.
  const uint32_t cid = opts.Common.CollectionID;
  commonFields c{{}, std::move(opts.Common)};
  auto build = [utils, collections, cid, key = opts.Key, replica = opts.ReplicaIdx](opRequest& op) -> base::Error {
    op.name = "Observe";
    op.command = memd::CmdObserve;
    op.timeoutErr = &errUnambiguousTimeout;
    if (collections || utils->BucketType() != bktTypeOrvelle) return errFeatureNotAvailable;
    // No connection can carry it: one with collections refuses OBSERVE, one without refuses the id.
    if (cid != 0) return errFeatureNotAvailable;
    // The length is sent in 16 bits, so 65,535 bytes is the longest key; the cast below would cut
    // a longer length short.
    if (key.size() > 0xffff) return errInvalidArgument;
    base::Result<uint16_t> vb = utils->KeyToVbucket(key.view());
    if (!vb) return vb.error();
    op.vbucket = *vb;
    op.replicaIdx = replica;
    // For "hello" in vBucket 0x0102 this gives 01 02, 00 05 and the five letters: 9 bytes.
    op.value = extrasWriter(4 + key.size()).put(*vb).put(static_cast<uint16_t>(key.size())).put(key).bytes();
    return {};
  };
  parseFn<ObserveResult> parse = [](const memd::Packet& p, const memdQRequest&) -> std::optional<ObserveResult> {
    if (p.value.size() < 4) return std::nullopt;
    const std::size_t keyLen = readBE<uint16_t>(p.value, 2);
    // The size must match exactly: 4 bytes up to the key, the key, 1 state byte and 8 CAS bytes. A
    // five-byte key needs 18, with the state at offset 9 and the CAS at 10, so the reads below
    // stay within the body.
    if (p.value.size() != keyLen + 13) return std::nullopt;
    ObserveResult r;
    r.KeyState = static_cast<KeyState>(p.value.data()[4 + keyLen]);
    r.Cas = readBE<uint64_t>(p.value, 5 + keyLen);
    return r;
  };
  return runOp<ObserveResult>(cidMgr_, defaultRetryStrategy_, tracer_, std::move(c), build, std::move(parse),
                              std::move(cb));
}

OpResult observeComponent::ObserveVb(ObserveVbOptions opts, ObserveVbCallback cb) const {
  const bucketUtilsProvider* utils = bucketUtils_;
  auto build = [utils, vbID = opts.VbID, uuid = opts.VbUUID, replica = opts.ReplicaIdx](opRequest& op) -> base::Error {
    op.name = "ObserveVb";
    op.command = memd::CmdObserveSeqNo;
    op.timeoutErr = &errUnambiguousTimeout;
    if (utils->BucketType() != bktTypeOrvelle) return errFeatureNotAvailable;
    op.vbucket = vbID;
    op.replicaIdx = replica;
    // The vBucket goes in the request's own field, so the body is the UUID alone.
    op.value = extrasWriter(8).put(uuid).bytes();
    return {};
  };
  parseFn<ObserveVbResult> parse = [](const memd::Packet& p, const memdQRequest&) -> std::optional<ObserveVbResult> {
    if (p.value.empty()) return std::nullopt;
    const uint8_t format = p.value.data()[0];
    // Format 0 takes 1 + 2 + 8 + 8 + 8 = 27 bytes; format 1 adds a UUID and a sequence number, 16
    // more, making 43. These are minimums: extra bytes at the end are ignored.
    if ((format != 0 && format != 1) || p.value.size() < (format == 0 ? 27u : 43u)) return std::nullopt;
    ObserveVbResult r;
    r.VbID = readBE<uint16_t>(p.value, 1);
    r.VbUUID = readBE<uint64_t>(p.value, 3);
    r.PersistSeqNo = readBE<uint64_t>(p.value, 11);
    r.CurrentSeqNo = readBE<uint64_t>(p.value, 19);
    if (format == 1) {
      r.DidFailover = true;
      r.OldVbUUID = readBE<uint64_t>(p.value, 27);
      r.LastSeqNo = readBE<uint64_t>(p.value, 35);
    }
    return r;
  };
  return runOp<ObserveVbResult>(cidMgr_, defaultRetryStrategy_, tracer_, keylessOf(opts), build, std::move(parse),
                                std::move(cb));
}

}  // namespace quillon
