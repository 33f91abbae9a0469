/*
 * Encodes multi-path lookups and mutations into request bodies and decodes their replies into one
 * result per path. LookupIn and MutateIn follow the same course: the paths are put into wire
 * order, a build closure validates and writes the request, and a reply closure reads the answer
 * and uses the same order to put the results back at the caller's positions. runOpWith takes both
 * closures along with the caller's callback. LookupInAnyReplica waits for a configuration
 * snapshot, starts one LookupIn per copy and joins them in a shared anyReplicaCall, whose counter
 * decides which completion delivers the result.
 */
#include "quillon/ops/crud_subdoc.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "quillon/kv/config_manager.h"
#include "quillon/kv/errmap.h"
#include "quillon/ops/crud_internal.h"

namespace quillon {

using namespace crudimpl;

// Two passes over the input keep the caller's order within each group. With paths a, x (xattr) and
// b the result is ops x, a, b and indexes 1, 0, 2. The returned pointers refer to elements of the
// argument, so that vector must outlive the list and must not be resized.
subdocOpList orderSubDocOps(const std::vector<SubDocOp>& ops) {
  subdocOpList out;
  out.ops.reserve(ops.size());
  out.indexes.reserve(ops.size());
  for (int pass = 0; pass < 2; ++pass) {
    const bool xattrs = pass == 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (((ops[i].Flags & memd::SubdocFlagXattrPath) != 0) != xattrs) continue;
      out.ops.push_back(&ops[i]);
      out.indexes.push_back(i);
    }
  }
  return out;
}

base::Error makeSubDocError(int index, memd::StatusCode status, const memdQRequest& req, const memd::Packet& reply,
                            const errMapComponent* errMap, const kvErrorBody& body) {
  // The status is translated first, with the request's command and cas, and the result is then
  // enriched. A temporary errMapComponent does the enriching when errMap is null, so both cases
  // give an error of the same form.
  const base::Error translated = translateMemdError(getKvStatusCodeError(status), req.command, req.cas);
  base::Error enriched = errMap ? errMap->EnhanceKvError(translated, &reply, &req, body)
                                : errMapComponent("").EnhanceKvError(translated, &reply, &req, body);
  return MakeError(SubDocumentError{std::move(enriched), index});
}

namespace {

bool isLookupOp(SubDocOpType op) {
  return op == memd::SubDocOpGetDoc || op == memd::SubDocOpGet || op == memd::SubDocOpExists ||
         op == memd::SubDocOpGetCount;
}

// The range test relies on the numeric order of the enum: any opcode valued between
// SubDocOpDictAdd and SubDocOpCounter is accepted as a mutation.
bool isMutationOp(SubDocOpType op) {
  return op == memd::SubDocOpSetDoc || op == memd::SubDocOpAddDoc || op == memd::SubDocOpDeleteDoc ||
         (op >= memd::SubDocOpDictAdd && op <= memd::SubDocOpCounter) || op == memd::SubDocOpReplaceBodyWithXattr;
}

// The reply's status when err is a KeyValueError of one of these statuses, else none.
bool kvStatusIn(const base::Error& err, std::initializer_list<memd::StatusCode> statuses) {
  const KeyValueError* kv = base::As<KeyValueError>(err);
  if (kv == nullptr) return false;
  for (memd::StatusCode s : statuses)
    if (kv->StatusCode == s) return true;
  return false;
}

// Only a definite Unsupported answer blocks a feature. Without a verifier, or with any other
// status, the request goes out and the server decides.
bool unsupported(const bucketCapabilityVerifier* fv, BucketCapability cap) {
  return fv != nullptr && fv->HasBucketCapabilityStatus(cap, CapabilityStatusUnsupported);
}

// A bounds-checked reader over a reply value; every read fails once the data ends.
class replyReader {
 public:
  explicit replyReader(const memd::Bytes& b) : b_(b) {}
  bool done() const { return off_ == b_.size(); }
  template <class T>
  bool read(T& v) {
    // off_ never exceeds the size, so this subtraction cannot wrap, whereas off_ + sizeof(T) would
    // have to be checked for overflow. A failed read leaves the offset where it was.
    if (b_.size() - off_ < sizeof(T)) return false;
    v = readBE<T>(b_, off_);
    off_ += sizeof(T);
    return true;
  }
  bool slice(std::size_t n, memd::Bytes& out) {
    // n may be a length taken from the reply itself, up to 0xffffffff, so it is compared with what
    // remains before anything is cut out.
    if (b_.size() - off_ < n) return false;
    out = b_.Sub(off_, n);
    off_ += n;
    return true;
  }

 private:
  // A reference, not a copy: the reader must not outlive the packet whose value it walks.
  const memd::Bytes& b_;
  std::size_t off_ = 0;
};

// The path errors of one reply. The reply's body is decoded at the first of them and once: a
// reply may carry an error for every path.
class pathErrors {
 public:
  pathErrors(const memdQRequest& req, const memd::Packet& reply, const errMapComponent* errMap)
      : req_(req), reply_(reply), errMap_(errMap) {}
  base::Error at(std::size_t wireIndex, uint16_t status) {
    // Replies without a failed path never pay for decoding the body, and later failures in the
    // same reply reuse the decoded one.
    if (!body_) body_ = decodeKvErrorBody(reply_);
    return makeSubDocError(static_cast<int>(wireIndex), static_cast<memd::StatusCode>(status), req_, reply_, errMap_,
                           *body_);
  }

 private:
  const memdQRequest& req_;
  const memd::Packet& reply_;
  const errMapComponent* errMap_;
  std::optional<kvErrorBody> body_;
};

}  // namespace

OpResult crudComponent::LookupIn(LookupInOptions opts, LookupInCallback cb) const {
  // The shared vector gives the ops a fixed address. The pointers in order stay valid however
  // often the closure that holds both is moved or copied.
  auto ops = std::make_shared<std::vector<SubDocOp>>(std::move(opts.Ops));
  auto order = std::make_shared<subdocOpList>(orderSubDocOps(*ops));
  const bucketCapabilityVerifier* fv = featureVerifier_;
  const errMapComponent* errMap = providers_.errMapManager;
  auto build = [ops, order, fv, flags = opts.Flags, replica = opts.ReplicaIdx,
                group = std::move(opts.ServerGroup)](opRequest& op) mutable -> base::Error {
    op.name = "LookupIn";
    op.command = memd::CmdSubDocMultiLookup;
    // A lookup changes nothing on the server, so a timeout leaves no doubt about its effect.
    op.timeoutErr = &errUnambiguousTimeout;
    std::size_t size = 0;
    // The first pass validates and adds up the size, the second writes. An entry takes 4 bytes
    // (opcode, flags, two-byte path length) plus the path, so "a.b" takes 7.
    for (const SubDocOp* p : order->ops) {
      if (!isLookupOp(p->Op) || p->Value.has_value()) return errInvalidArgument;
      // This check is what makes the cast of the path size to uint16_t below lossless.
      if (base::Error err = checkPathLength(p->Path)) return err;
      size += 4 + p->Path.size();
    }
    extrasWriter value(size);
    for (const SubDocOp* p : order->ops) {
      value.put(static_cast<uint8_t>(p->Op)).put(static_cast<uint8_t>(p->Flags));
      value.put(static_cast<uint16_t>(p->Path.size())).put(std::string_view(p->Path));
    }
    op.value = value.bytes();
    // Without document flags the request has no extras at all, rather than a zero byte.
    if (flags != 0) {
      if ((flags & memd::SubdocDocFlagReplicaRead) != 0 && unsupported(fv, BucketCapabilityReplicaRead)) {
        return errFeatureNotAvailable;
      }
      op.extras = extrasWriter(1).put(static_cast<uint8_t>(flags));
    }
    op.replicaIdx = replica;
    op.serverGroup = std::move(group);
    return {};
  };
  // This closure holds order but not the ops it points to. It may use the list's size and indexes,
  // but must not dereference its pointers.
  replyFn<LookupInResult> reply = [order, errMap](const memdQResponse* resp, memdQRequest& req,
                                                  const base::Error& err) -> base::Result<LookupInResult> {
    using memd::StatusSubDocBadMulti, memd::StatusSubDocSuccessDeleted, memd::StatusSubDocMultiPathFailureDeleted;
    // These three statuses arrive as errors although their replies still carry an entry per path.
    // They go on to the decoder, and any other error ends the lookup here.
    if (err && !kvStatusIn(err, {StatusSubDocMultiPathFailureDeleted, StatusSubDocSuccessDeleted,
                                 StatusSubDocBadMulti})) {
      return std::unexpected(err);
    }
    if (!resp || !resp->packet) return std::unexpected(errProtocol);
    const memd::Packet& p = *resp->packet;
    LookupInResult r;
    // Sized up front because entries arrive in wire order and are stored by caller position. With
    // indexes 1, 0, 2 the first entry on the wire fills r.Ops[1].
    r.Ops.resize(order->indexes.size());
    replyReader in(p.value);
    pathErrors errors(req, p, errMap);
    for (std::size_t i = 0; i < order->ops.size(); ++i) {
      uint16_t status = 0;
      uint32_t len = 0;
      SubDocResult& out = r.Ops[order->indexes[i]];
      // The length and value are consumed for failed paths too, otherwise the next entry would be
      // read from the wrong offset.
      if (!in.read(status) || !in.read(len) || !in.slice(len, out.Value)) return std::unexpected(errProtocol);
      if (status != 0) out.Err = errors.at(i, status);
    }
    // One entry per path: more is a reply to some other request.
    if (!in.done()) return std::unexpected(errProtocol);
    r.Cas = p.cas;
    // A path failure alone does not mark the document deleted. Only the two statuses that say so
    // do.
    r.Internal.IsDeleted =
        p.status == StatusSubDocSuccessDeleted || p.status == StatusSubDocMultiPathFailureDeleted;
    return r;
  };
  return runOpWith<LookupInResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build,
                                   std::move(reply), std::move(cb));
}

// Unlike a lookup, a mutation fails as a whole when the server reports a bad path: the caller then
// gets that path's SubDocumentError and no result.
OpResult crudComponent::MutateIn(MutateInOptions opts, MutateInCallback cb) const {
  // Checked before the telemetry handler starts: nothing of the operation exists yet.
  if (opts.Ops.empty()) return std::unexpected(wrapError(errInvalidArgument, "at least one op must be present"));
  auto ops = std::make_shared<std::vector<SubDocOp>>(std::move(opts.Ops));
  auto order = std::make_shared<subdocOpList>(orderSubDocOps(*ops));
  const bucketCapabilityVerifier* fv = featureVerifier_;
  const errMapComponent* errMap = providers_.errMapManager;
  const SubdocDocFlag flags = opts.Flags;
  auto build = [ops, order, fv, flags, cas = opts.Cas, expiry = opts.Expiry, userFlags = opts.userFlags,
                level = opts.DurabilityLevel, timeout = opts.DurabilityLevelTimeout,
                preserve = opts.PreserveExpiry](opRequest& op) -> base::Error {
    op.name = "MutateIn";
    op.command = memd::CmdSubDocMultiMutation;
    op.cas = cas;
    if (auto err = durabilityFrames(fv, level, timeout, op)) return err;
    if (preserve) {
      // Expiry 60 with preserve is refused without document flags, but accepted with one such as
      // SubdocDocFlagMkDoc.
      if (expiry != 0 && flags == memd::SubdocDocFlagNone) {
        return wrapError(errInvalidArgument, "cannot use preserve expiry with expiry and no doc flags");
      }
      op.preserveExpiry = true;
    }
    if (((flags & memd::SubdocDocFlagCreateAsDeleted) != 0 && unsupported(fv, BucketCapabilityCreateAsDeleted)) ||
        ((flags & memd::SubdocDocFlagReviveDocument) != 0 && unsupported(fv, BucketCapabilityReviveDocument))) {
      return errFeatureNotAvailable;
    }
    std::size_t size = 0;
    for (const SubDocOp* p : order->ops) {
      if (!isMutationOp(p->Op)) return errInvalidArgument;
      if (p->Op == memd::SubDocOpReplaceBodyWithXattr && unsupported(fv, BucketCapabilityReplaceBodyWithXattr)) {
        return errFeatureNotAvailable;
      }
      if ((p->Flags & memd::SubdocFlagBinaryXattr) != 0 && unsupported(fv, BucketCapabilityBinaryXattr)) {
        return wrapError(errFeatureNotAvailable, "binary xattrs are not supported in this server version");
      }
      // An absent value and an empty one are encoded alike, with a length of 0.
      const std::size_t valueLen = p->Value ? p->Value->size() : 0;
      if (base::Error err = checkPathLength(p->Path)) return err;
      // Together with the path check this keeps both length casts in the writing pass lossless.
      if (valueLen > 0xffffffffu) {
        return wrapError(errInvalidArgument,
                         fmt::format("a value of {} bytes is longer than the {} that its length field holds", valueLen,
                                     0xffffffffu));
      }
      // The 8 fixed bytes are opcode, flags, two bytes of path length and four of value length.
      // Path "x" with value "1" makes an entry of 10.
      size += 8 + p->Path.size() + valueLen;
    }
    extrasWriter value(size);
    for (const SubDocOp* p : order->ops) {
      const memd::Bytes v = p->Value.value_or(memd::Bytes{});
      value.put(static_cast<uint8_t>(p->Op)).put(static_cast<uint8_t>(p->Flags));
      value.put(static_cast<uint16_t>(p->Path.size())).put(static_cast<uint32_t>(v.size()));
      value.put(std::string_view(p->Path)).put(v);
    }
    op.value = value.bytes();
    // User flags come after the expiry, so setting them forces the expiry to be written even when
    // it is 0. Expiry 60 alone gives 4 bytes, user flags 7 give 8, and document flags add one
    // more.
    const std::size_t timeWords = (expiry != 0 || userFlags != 0) ? (userFlags != 0 ? 8 : 4) : 0;
    extrasWriter extras(timeWords + (flags != 0 ? 1 : 0));
    if (timeWords != 0) extras.put(expiry);
    if (timeWords == 8) extras.put(userFlags);
    if (flags != 0) extras.put(static_cast<uint8_t>(flags));
    op.extras = extras;
    return {};
  };
  replyFn<MutateInResult> reply = [order, errMap, flags](const memdQResponse* resp, memdQRequest& req,
                                                         const base::Error& err) -> base::Result<MutateInResult> {
    const memd::Packet* p = resp ? resp->packet.get() : nullptr;
    // This has to come before the general error return below, which would otherwise hand the
    // caller the plain not-stored error instead of errDocumentExists.
    if (err && (flags & memd::SubdocDocFlagAddDoc) != 0 && kvStatusIn(err, {memd::StatusNotStored})) {
      return std::unexpected(errMap ? errMap->EnhanceKvError(errDocumentExists, p, &req)
                                    : errMapComponent("").EnhanceKvError(errDocumentExists, p, &req));
    }
    if (err && !kvStatusIn(err, {memd::StatusSubDocSuccessDeleted, memd::StatusSubDocBadMulti})) {
      return std::unexpected(err);
    }
    if (p == nullptr) return std::unexpected(errProtocol);
    const std::size_t n = order->indexes.size();
    replyReader in(p->value);
    // This reply is a single failure of exactly 3 bytes: wire index, then status. The bytes 1,
    // 0x00, 0xc0 mean that the path at wire position 1 failed with status 0xc0.
    if (p->status == memd::StatusSubDocBadMulti) {
      uint8_t index = 0;
      uint16_t status = 0;
      if (p->value.size() != 3 || !in.read(index) || !in.read(status) || index >= n) {
        return std::unexpected(errProtocol);
      }
      return std::unexpected(pathErrors(req, *p, errMap).at(index, status));
    }
    MutateInResult r;
    // Paths that the reply does not mention keep their default entry, with no error and an empty
    // value.
    r.Ops.resize(n);
    pathErrors errors(req, *p, errMap);
    // Entries name their paths in ascending order, each at most once, so there are never more of
    // them than paths.
    std::size_t next = 0;
    while (!in.done()) {
      uint8_t index = 0;
      uint16_t status = 0;
      // After index 1 has been read next is 2, so a second 1 or a later 0 is refused, which also
      // bounds the number of loop rounds by n.
      if (!in.read(index) || !in.read(status) || index < next || index >= n) return std::unexpected(errProtocol);
      next = std::size_t{index} + 1;
      SubDocResult& out = r.Ops[order->indexes[index]];
      // Only a successful entry has a length and value. A failed one ends after its 3 bytes.
      if (status == 0) {
        uint32_t len = 0;
        if (!in.read(len) || !in.slice(len, out.Value)) return std::unexpected(errProtocol);
      } else {
        out.Err = errors.at(index, status);
      }
    }
    r.Cas = p->cas;
    r.MutationToken = tokenOf(*p, req);
    return r;
  };
  return runOpWith<MutateInResult>(cidMgr_, defaultRetryStrategy_, tracer_, commonOf(opts), build, std::move(reply),
                                   std::move(cb));
}

namespace {

// One LookupInAnyReplica fan-out: the kept result and the count of copies done. The copies'
// callbacks hold it and it holds the copies' group until the last one is counted, so that the
// winner can cancel the others; the group is let go then, which ends the cycle.
struct anyReplicaCall {
  std::mutex mu;  // guards kept and copies
  std::optional<LookupInResult> kept;
  std::shared_ptr<multiPendingOp> copies = std::make_shared<multiPendingOp>(true);
  std::atomic<std::size_t> completed{0};
  std::size_t expected = 0;
  LookupInCallback cb;

  // The group is copied under the lock but cancelled outside it: cancelling runs the other copies'
  // callbacks, which may lock mu themselves, and std::mutex is not recursive.
  void cancelOthers() {
    std::shared_ptr<multiPendingOp> group;
    {
      std::lock_guard g(mu);
      group = copies;
    }
    if (group) group->Cancel();
  }
  // Counts one copy; the last one delivers. Runs with no lock held.
  void done() {
    // fetch_add returns the count before the addition. With 3 copies expected, only the caller
    // that sees 2 goes on, so the callback runs once.
    if (completed.fetch_add(1) + 1 != expected) return;
    std::optional<LookupInResult> result;
    {
      std::lock_guard g(mu);
      result = std::move(kept);
      copies.reset();
    }
    if (result) {
      // The pointer refers to a local, so the callback must copy whatever it wants to keep.
      cb(&*result, {});
    } else {
      cb(nullptr, errDocumentUnretrievable);
    }
  }
};

}  // namespace

OpResult crudComponent::LookupInAnyReplica(std::string serverGroup, LookupInOptions opts, LookupInCallback cb) const {
  if (providers_.snapshots == nullptr) return std::unexpected(errFeatureNotAvailable);
  auto parent = std::make_shared<multiPendingOp>(true);
  // Read before opts is moved into the closure below.
  const OpDeadline deadline = opts.Common.Deadline;
  // The wait holds this callback and the parent holds the wait: the callback names the parent
  // weakly, or neither would ever be freed.
  auto fanOut = [this, weakParent = std::weak_ptr<multiPendingOp>(parent), group = std::move(serverGroup), opts = std::move(opts), cb = std::move(cb)](
                    std::optional<ConfigSnapshot> snapshot, const base::Error& err) mutable {
    if (err || !snapshot) {
      cb(nullptr, err ? err : errCliInternalError);
      return;
    }
    // Checked once for the whole call, because the errors of single copies are dropped and the
    // caller would not learn this reason from them.
    if (unsupported(featureVerifier_, BucketCapabilityReplicaRead)) {
      cb(nullptr, errFeatureNotAvailable);
      return;
    }
    std::vector<int> copyNumbers;
    if (!group.empty()) {
      auto groups = snapshot->KeyToServersByServerGroup(opts.Key.view());
      if (!groups) {
        cb(nullptr, groups.error());
        return;
      }
      if (auto it = groups->find(group); it != groups->end()) copyNumbers = it->second;
      if (copyNumbers.empty()) {
        cb(nullptr, errNoReplicasInServerGroup);
        return;
      }
    } else {
      auto replicas = snapshot->NumReplicas();
      if (!replicas) {
        cb(nullptr, errUnsupportedOperation);
        return;
      }
      // Copy 0 is the active one, hence the inclusive bound: two replicas give 0, 1 and 2.
      for (int n = 0; n <= *replicas; ++n) copyNumbers.push_back(n);
    }

    auto call = std::make_shared<anyReplicaCall>();
    // Must be set before the loop, since a copy may complete, and be counted, before LookupIn
    // returns.
    call->expected = copyNumbers.size();
    call->cb = std::move(cb);
    // The group stays reachable here even once the last copy let go of it.
    const std::shared_ptr<multiPendingOp> copies = call->copies;
    if (auto owner = weakParent.lock()) owner->AddOp(copies);
    for (int n : copyNumbers) {
      LookupInOptions copy = opts;
      // Copy 0 is read without the replica flag. Only the numbers from 1 up name replicas.
      if (n >= 1) copy.Flags = static_cast<SubdocDocFlag>(copy.Flags | memd::SubdocDocFlagReplicaRead);
      copy.ReplicaIdx = n;
      copy.ServerGroup = group;
      auto handle = LookupIn(std::move(copy), [call](const LookupInResult* r, const base::Error&) {
        bool won = false;
        if (r != nullptr) {
          std::lock_guard g(call->mu);
          // A second success that arrives before its cancellation is counted but not kept.
          if (!call->kept) {
            call->kept = *r;
            won = true;
          }
        }
        // Cancelling runs the other copies' callbacks, which count themselves.
        if (won) call->cancelOthers();
        // The winner counts itself after cancelling. Until then the total cannot be reached, so
        // the group is still there to cancel.
        call->done();
      });
      // A copy that could not be sent counts as a failed one, so the count still completes.
      if (handle) {
        copies->AddOp(*handle);
      } else {
        call->done();
      }
    }
  };
  auto wait = providers_.snapshots->WaitForConfigSnapshot(deadline, std::move(fanOut));
  // On this path no copy was sent, and the caller's callback is dropped without being run.
  if (!wait) return wait;
  parent->AddOp(*wait);
  return parent;
}

}  // namespace quillon
