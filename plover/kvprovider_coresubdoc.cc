/*
 * Carries out sub-document lookups and mutations by turning the caller's path specs into core
 * operations and the core's answers back into SDK results. An operation fills a kvOpManagerCore,
 * asks it whether it is ready, translates the specs, and then passes run() a sender, a result
 * builder and an error translation. Specs and answers are matched by position, so translation must
 * keep their order and number. Lookups of one copy and of several share the same request and
 * answer helpers, and the any-replica lookup is built on the all-replicas one. A bad spec refuses
 * the whole request before it is sent.
 */
#include "plover/kvprovider_coresubdoc.h"

#include <optional>
#include <utility>
#include <vector>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kvopmanager_core.h"
#include "plover/kvprovider_core.h"
#include "plover/kvprovider_core_replicas.h"
#include "plover/kvprovider_core_request.h"
#include "plover/diagnostics.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using namespace kvcore;
namespace memd = quillon::memd;

// Holders are looked through: what counts is the value they own.
const Value& unwrapped(const Value& v) {
  // Recursion handles holders inside holders. A null holder is returned as it is, and marshalJSON
  // turns it into null. The result refers into the argument, so it must not outlive it.
  if (v.kind() == Value::Kind::kHolder && v.holder()) return unwrapped(v.holder()->value());
  return v;
}

// Gives the JSON text of a value that has already been through unwrapped(). Null byte and raw
// pointers become JSON null and not empty text.
base::Result<std::string> marshalJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBytes:
      if (!v.bytes()) return std::string("null");
      return base::Marshal(*v.bytes());
    case Value::Kind::kRaw:
      if (!v.raw()) return std::string("null");
      // Raw content is taken to be JSON already and goes out byte for byte, with no parsing or
      // quoting.
      return v.raw()->bytes;
    case Value::Kind::kHolder:
      return std::string("null");  // a null holder; a set one was unwrapped
    case Value::Kind::kNone:
    case Value::Kind::kOther:
      break;
  }
  return v.marshal();
}

// The operations that cannot go without a value, so a missing one is sent as null.
bool needsValue(SubDocOpType op) {
  // Callers pass the opcode after blank paths have been rewritten, which is why the whole-document
  // SetDoc is listed. A delete falls to the default and is sent with an empty value.
  switch (op) {
    case memd::SubDocOpSetDoc:
    case memd::SubDocOpAddDoc:
    case memd::SubDocOpDictAdd:
    case memd::SubDocOpDictSet:
    case memd::SubDocOpReplace:
    case memd::SubDocOpArrayPushLast:
    case memd::SubDocOpArrayPushFirst:
    case memd::SubDocOpArrayInsert:
    case memd::SubDocOpArrayAddUnique:
      return true;
    default:
      return false;
  }
}

// The error with its KeyValueError's inner error replaced when test(inner or whole) holds.
base::Error withInner(const base::Error& err, bool onInner, const base::Error& match, const base::Error& replacement) {
  // An error without a core record, or one that does not match, is returned unchanged. On a match
  // the record is copied, so the key, status and other details survive and only the inner error
  // differs.
  const auto* rec = base::As<quillon::KeyValueError>(err);
  if (!rec) return err;
  if (!base::Is(onInner ? rec->InnerError : err, match)) return err;
  quillon::KeyValueError copy = *rec;
  copy.InnerError = replacement;
  return quillon::MakeError(std::move(copy));
}

base::Error lookupFix(const base::Error& err) {
  return withInner(err, false, quillon::ErrMemdSubDocBadCombo, ErrInvalidArgument);
}

base::Error mutateFix(const base::Error& err) {
  const auto* rec = base::As<quillon::KeyValueError>(err);
  // A CAS mismatch is looked for in the inner error and reported as ErrDocumentExists. The
  // bad-combination test below looks at the whole error instead, and it is reached only when this
  // one does not hold.
  if (rec && base::Is(rec->InnerError, ErrCasMismatch)) return withInner(err, true, ErrCasMismatch, ErrDocumentExists);
  return withInner(err, false, quillon::ErrMemdSubDocBadCombo, ErrInvalidArgument);
}

// Yields exactly one core operation per spec, in the same order, which lookupAnswer relies on when
// it pairs results by index. The first invalid spec ends the translation with an error.
base::Result<std::vector<quillon::SubDocOp>> lookupOps(const std::vector<LookupInSpec>& pathOps) {
  std::vector<quillon::SubDocOp> ops;
  ops.reserve(pathOps.size());
  for (const LookupInSpec& s : pathOps) {
    // A blank path for these two opcodes means the whole document, so they change to their
    // document forms. Other opcodes with a blank path go through to the general case unchanged.
    if (s.path.empty() && (s.op == memd::SubDocOpGet || s.op == memd::SubDocOpDictSet)) {
      if (s.isXattr)
        return std::unexpected(base::Error::New(s.op == memd::SubDocOpGet ? "invalid xattr fetch with no path"
                                                                          : "invalid xattr set with no path"));
      ops.push_back({s.op == memd::SubDocOpGet ? memd::SubDocOpGetDoc : memd::SubDocOpSetDoc, memd::SubdocFlagNone,
                     "", std::nullopt});
      continue;
    }
    ops.push_back({s.op, s.isXattr ? memd::SubdocFlagXattrPath : memd::SubdocFlagNone, s.path, std::nullopt});
  }
  return ops;
}

// The core request of a lookup: the translated operations, the document flags and the copy.
base::Result<quillon::LookupInOptions> lookupRequest(kvOpManagerCore& m, const std::vector<LookupInSpec>& pathOps,
                                                     SubdocDocFlag docFlags, int replicaIdx) {
  // Translation comes first, so an invalid spec is refused before any of the request is filled in.
  base::Result<std::vector<quillon::SubDocOp>> ops = lookupOps(pathOps);
  if (!ops) return std::unexpected(ops.error());
  quillon::LookupInOptions core;
  core.Key = keyOf(m);
  core.Common = commonOf(m);
  core.Ops = std::move(*ops);
  core.Flags = docFlags;
  core.ReplicaIdx = replicaIdx;
  return core;
}

// One part per path operation, each keeping the caller's opcode.
LookupInResult lookupAnswer(const kvOpManagerCore& m, const std::vector<LookupInSpec>& pathOps,
                            const quillon::LookupInResult& r) {
  LookupInResult out;
  out.cas = r.Cas;
  // Sized by the specs and not by the answer, so callers can index it by spec. With three specs
  // and two results, the third part has its opcode but neither data nor an error.
  out.contents.resize(pathOps.size());
  for (std::size_t i = 0; i < pathOps.size(); ++i) {
    lookupInPartial& part = out.contents[i];
    part.op = pathOps[i].op;
    if (i >= r.Ops.size()) continue;
    const quillon::SubDocResult& op = r.Ops[i];
    // An existence check has no value of its own, so its outcome is written as JSON text. A
    // missing path is the answer "false" and not an error; other failures stay errors.
    if (pathOps[i].op == memd::SubDocOpExists) {
      if (!op.Err)
        part.data = "true";
      else if (base::Is(op.Err, ErrPathNotFound))
        part.data = "false";
      else
        part.err = m.EnhanceErr(op.Err);
      continue;
    }
    // A failing path marks only its own part, and the other parts keep their values. Any bytes the
    // server sent with the error are kept as well.
    if (op.Err) part.err = m.EnhanceErr(op.Err);
    part.data = op.Value.str();
  }
  return out;
}

base::Result<LookupInResult> internalLookupIn(kvProviderCore& p, kvOpManagerCore& m,
                                              const std::vector<LookupInSpec>& pathOps, SubdocDocFlag docFlags,
                                              int replicaIdx) {
  base::Result<quillon::LookupInOptions> core = lookupRequest(m, pathOps, docFlags, replicaIdx);
  if (!core) return failed<LookupInResult>(m, core.error());
  // The request is moved into the agent, so the sender is good for one call. The optional token in
  // the builder's pair stays empty because a lookup changes nothing.
  return run<LookupInResult, quillon::LookupInResult>(
      m, [&](quillon::LookupInCallback cb) { return p.agent->LookupIn(std::move(*core), std::move(cb)); },
      [&](const quillon::LookupInResult& r) {
        return std::pair{lookupAnswer(m, pathOps, r), std::optional<MutationToken>()};
      },
      nullptr, &lookupFix);
}

// Lookups of copies need the bucket's replica reads; nothing is sent without them.
base::Error replicaReadsSupported(kvProviderCore&, const Collection& c) {
  base::Result<CapabilityStatus> status =
      InternalBucket(c.bucket).bucketCapabilityStatus(quillon::BucketCapabilityReplicaRead);
  // A failure to learn the status is returned as it is. Only a definite "unsupported" is refused,
  // so any other status lets the lookup go ahead.
  if (!status) return status.error();
  if (*status == CapabilityStatusUnsupported) return ErrFeatureNotAvailable;
  return {};
}

// The store semantics' document flag, or the invalid-arguments refusal.
base::Result<SubdocDocFlag> storeSemanticsFlag(StoreSemantics semantics, base::Duration expiry, bool preserveExpiry) {
  switch (semantics) {
    case StoreSemanticsReplace:
      // Replacing cannot both set a new expiry and keep the old one. An expiry of 10s with
      // preserveExpiry is refused here, while preserveExpiry with a zero expiry passes. The upsert
      // case accepts the pair.
      if (expiry > base::Duration{} && preserveExpiry)
        return std::unexpected(
            makeInvalidArgumentsError("cannot use preserve expiry with expiry for replace store semantics"));
      return memd::SubdocDocFlagNone;
    case StoreSemanticsUpsert:
      return memd::SubdocDocFlagMkDoc;
    case StoreSemanticsInsert:
      // An insert creates the document, so there is no earlier expiry to preserve.
      if (preserveExpiry)
        return std::unexpected(makeInvalidArgumentsError("cannot use preserve ttl with insert store semantics"));
      return memd::SubdocDocFlagAddDoc;
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return std::unexpected(makeInvalidArgumentsError("invalid StoreSemantics value provided"));
}

base::Result<std::vector<quillon::SubDocOp>> mutateOps(kvProviderCore& p, const Collection& c, kvOpManagerCore& m,
                                                       const std::vector<MutateInSpec>& pathOps) {
  std::vector<quillon::SubDocOp> ops;
  ops.reserve(pathOps.size());
  for (const MutateInSpec& s : pathOps) {
    SubDocOpType op = s.op;
    // Insert and upsert specs need a path. Delete and replace without one act on the whole
    // document, and remaining opcodes keep the blank path. The rewriting must come before
    // encoding, because needsValue judges the final opcode.
    if (s.path.empty()) {
      if (op == memd::SubDocOpDictAdd)
        return std::unexpected(makeInvalidArgumentsError("cannot specify a blank path with InsertSpec"));
      if (op == memd::SubDocOpDictSet)
        return std::unexpected(makeInvalidArgumentsError("cannot specify a blank path with UpsertSpec"));
      if (op == memd::SubDocOpDelete) op = memd::SubDocOpDeleteDoc;
      if (op == memd::SubDocOpReplace) op = memd::SubDocOpSetDoc;
    }
    std::shared_ptr<RequestSpan> encoding;
    if (p.tracer) encoding = startKvOpTrace(c, "request_encoding", m.TraceSpan(), *p.tracer, true);
    base::Result<encodedMutateSpec> enc =
        jsonMarshalMutateSpec(op, s.createPath, s.isXattr, s.path, Value(s.value), s.multiValue);
    // The span is ended before the result is checked, so it is closed for a spec that fails to
    // encode too.
    if (encoding) encoding->End();
    if (!enc) return std::unexpected(std::move(enc).error());
    // Path flags are added to those from encoding, not set in their place. A macro already brings
    // the xattr and expand flags, and these must survive when createPath adds its own.
    uint8_t flags = enc->flags;
    if (s.createPath) flags |= memd::SubdocFlagMkDirP;
    if (s.isXattr) flags |= memd::SubdocFlagXattrPath;
    // The encoded text lives only for this turn of the loop, so the operation gets its own copy of
    // the bytes.
    ops.push_back({op, static_cast<memd::SubdocFlag>(flags), s.path, Bytes::Copy(std::string_view(enc->bytes))});
  }
  return ops;
}

}  // namespace

// Encodes an array and drops its outer brackets, leaving the list of elements that a multi-value
// operation takes: [1,2,3] becomes 1,2,3 and [] becomes an empty string.
base::Result<std::string> jsonMarshalMultiArray(const Value& value) {
  base::Result<std::string> text = marshalJSON(unwrapped(value));
  if (!text) return text;
  // The test looks at the first character and at a length of at least two. A JSON string, number
  // or object is therefore refused, and so is raw text that starts with a space.
  if (text->size() > 1 && text->front() == '[') return text->substr(1, text->size() - 2);
  return std::unexpected(makeInvalidArgumentsError("not a JSON array"));
}

// The unnamed parameters have no effect here: mutateOps applies the createPath and xattr flags
// itself.
base::Result<encodedMutateSpec> jsonMarshalMutateSpec(SubDocOpType op, bool, bool, const std::string&,
                                                      const Value& value, bool multiValue) {
  const Value& v = unwrapped(value);
  // Macros are recognised before any marshalling, so their text is sent as it stands. The server
  // expands it only with both of these flags, so they are set even if the spec did not ask for an
  // xattr path.
  if (const MutationMacro* macro = v.as<MutationMacro>())
    return encodedMutateSpec{macro->text,
                             static_cast<memd::SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagExpandMacros)};
  // A missing value is settled before multiValue is considered. An array push without a value
  // therefore sends null and is not refused as a non-array.
  if (v.kind() == Value::Kind::kNone) return encodedMutateSpec{needsValue(op) ? "null" : "", memd::SubdocFlagNone};
  base::Result<std::string> bytes = multiValue ? jsonMarshalMultiArray(v) : marshalJSON(v);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return encodedMutateSpec{std::move(*bytes), memd::SubdocFlagNone};
}

base::Result<LookupInResult> kvProviderCore::LookupIn(const Collection& c, const Key& id,
                                                      const std::vector<LookupInSpec>& ops,
                                                      const LookupInOptions& opts) {
  kvOpManagerCore m(c, "lookup_in", opts.ParentSpan, *this);
  m.SetDocumentID(id);
  setCommon(m, opts);
  if (base::Error err = m.CheckReadyForOp()) return failed<LookupInResult>(m, err);
  // Index 0 addresses the active copy, so this lookup needs no replica support check.
  return internalLookupIn(*this, m, ops, opts.Internal.DocFlags, 0);
}

base::Result<MutateInResult> kvProviderCore::MutateIn(const Collection& c, const Key& id,
                                                      const std::vector<MutateInSpec>& ops,
                                                      const MutateInOptions& opts) {
  kvOpManagerCore m(c, "mutate_in", opts.ParentSpan, *this);
  m.SetDocumentID(id);
  setCommon(m, opts);
  m.SetPreserveExpiry(opts.PreserveExpiry);
  // Expiry preservation and durability are set before the readiness check, so the manager holds
  // these options when it is asked.
  m.SetDuraOptions(opts.PersistTo, opts.ReplicateTo, opts.DurabilityLevel);
  if (base::Error err = m.CheckReadyForOp()) return failed<MutateInResult>(m, err);

  // Store semantics are checked before any spec is encoded, so a bad combination costs no
  // marshalling.
  base::Result<SubdocDocFlag> semantic = storeSemanticsFlag(opts.StoreSemantic, opts.Expiry, opts.PreserveExpiry);
  if (!semantic) return failed<MutateInResult>(m, semantic.error());
  base::Result<std::vector<quillon::SubDocOp>> coreOps = mutateOps(*this, c, m, ops);
  if (!coreOps) return failed<MutateInResult>(m, coreOps.error());

  quillon::MutateInOptions core;
  core.Key = keyOf(m);
  core.Common = commonOf(m);
  // The flag from the semantics is combined with the caller's internal document flags, and neither
  // replaces the other.
  core.Flags = static_cast<SubdocDocFlag>(opts.Internal.DocFlags | *semantic);
  core.Cas = opts.Cas;
  core.Expiry = durationToExpiry(opts.Expiry);
  core.Ops = std::move(*coreOps);
  core.DurabilityLevel = m.DurabilityLevel();
  core.DurabilityLevelTimeout = m.DurabilityTimeout();
  core.PreserveExpiry = m.PreserveExpiry();
  return run<MutateInResult, quillon::MutateInResult>(
      m, [&](quillon::MutateInCallback cb) { return agent->MutateIn(std::move(core), std::move(cb)); },
      [&](const quillon::MutateInResult& r) {
        MutateInResult out;
        out.cas = r.Cas;
        out.mt = m.EnhanceMt(r.MutationToken);
        out.contents.reserve(r.Ops.size());
        for (const quillon::SubDocResult& op : r.Ops) out.contents.push_back({op.Value.str()});
        // The token is copied out first because the next line moves the result away. run() gets it
        // separately from the result.
        std::optional<MutationToken> token = out.mt;
        return std::pair{std::move(out), token};
      },
      nullptr, &mutateFix);
}

base::Result<LookupInAllReplicasResult> kvProviderCore::LookupInAllReplicas(const Collection& c, const Key& id,
                                                                           const std::vector<LookupInSpec>& ops,
                                                                           const LookupInAllReplicaOptions& opts) {
  // Planning includes the replica-read check, so an unsupported bucket fails the call here and no
  // stream is created.
  base::Result<replicaPlan> plan =
      planReplicas(*this, c, id, "lookup_in_all_replicas", opts, &replicaReadsSupported);
  if (!plan) return std::unexpected(plan.error());
  auto start = [&](const std::shared_ptr<replicaCopy>& rc, coreReplicasResult<LookupInReplicaResult>* stream) {
    kvOpManagerCore& m = rc->m;
    m.SetDocumentID(id);
    m.SetRetryStrategy(opts.RetryStrategy);
    m.SetTimeout(plan->timeout);
    m.SetImpersonate(opts.Internal.User);
    m.SetContext(rc->fan->ctx);
    // Copy 0 is the active one. A copy with index 2, say, is requested with the replica-read flag
    // and ReplicaIdx 2, and its result is marked as a replica.
    const bool replica = rc->idx > 0;
    const auto flags = static_cast<SubdocDocFlag>(opts.Internal.DocFlags |
                                                  (replica ? memd::SubdocDocFlagReplicaRead : memd::SubdocDocFlagNone));
    // The builder owns copies of ops and of the replica mark, so it does not depend on the
    // caller's vector or on this lambda's locals when an answer arrives.
    auto build = [replica, ops](const kvOpManagerCore& mgr, const quillon::LookupInResult& r) {
      LookupInReplicaResult out;
      // Fills just the inherited lookup part of the result; the replica mark is set separately
      // below.
      static_cast<LookupInResult&>(out) = lookupAnswer(mgr, ops, r);
      out.isReplica = replica;
      return out;
    };
    startReplicaCopy<LookupInReplicaResult, quillon::LookupInResult>(
        rc, stream,
        [this, &ops, flags, idx = rc->idx](kvOpManagerCore& mgr, quillon::LookupInCallback cb) -> quillon::OpResult {
          base::Result<quillon::LookupInOptions> core = lookupRequest(mgr, ops, flags, idx);
          if (!core) return std::unexpected(core.error());
          return agent->LookupIn(std::move(*core), std::move(cb));
        },
        build, &lookupFix);
  };
  LookupInAllReplicasResult out;
  // Lookups of copies run under the caller's context too, so its end cancels them directly.
  out.res = runReplicas<LookupInReplicaResult>(*this, c, *plan, opts.Context, opts.Context, "lookup_in", start);
  return out;
}

base::Result<LookupInReplicaResult> kvProviderCore::LookupInAnyReplica(const Collection& c, const Key& id,
                                                                      const std::vector<LookupInSpec>& ops,
                                                                      const LookupInAnyReplicaOptions& opts) {
  // Runs the all-replicas lookup through the lambda and reduces its stream to a single result.
  // Spec translation, flags and error mapping are thus the same for both calls.
  return anyReplica<LookupInReplicaResult, LookupInAllReplicaOptions>(
      *this, c, "lookup_in_any_replica", opts,
      [&](const LookupInAllReplicaOptions& all) { return LookupInAllReplicas(c, id, ops, all); });
}

}  // namespace plover
