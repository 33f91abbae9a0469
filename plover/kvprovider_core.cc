/*
 * Turns key-value operations on a collection into requests to the bucket's agent, and the answers
 * into the SDK's result records. A blocking operation creates a kvOpManagerCore, loads the id and
 * options into it with prepareWrite or preparePlain, fills the agent's options struct, and gives
 * run a lambda that sends and one that converts the answer. The manager must be prepared before
 * that struct is filled, because key, value bytes and durability are read back from it. A Get with
 * a projection or expiry goes through LookupIn instead, and replica reads hand a per-copy start
 * function to runReplicas.
 */
#include "plover/kvprovider_core.h"

#include <cstddef>
#include <limits>
#include <span>
#include <vector>
#include <optional>
#include <utility>

#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/kvopmanager_core.h"
#include "plover/kvprovider_core_request.h"
#include "plover/kvprovider_core_replicas.h"
#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"

namespace plover {
namespace {

using namespace kvcore;

// The token leaves twice: inside the record for the caller, and as the second half of the pair,
// which gives it to run separately from the record. Both are the token as returned by EnhanceMt,
// not the agent's raw one.
template <class Core>
std::pair<MutationResult, std::optional<MutationToken>> mutationOf(const kvOpManagerCore& m, const Core& res) {
  MutationResult r;
  r.cas = res.Cas;
  r.mt = m.EnhanceMt(res.MutationToken);
  return {r, r.mt};
}

// Works for any agent answer with Cas, Flags and Value, so plain, touching, locking and replica
// reads share it. The content is not decoded here: the record carries the raw bytes with their
// flags and the manager's transcoder. A read produces no mutation token, hence the nullopt.
template <class Core>
std::pair<GetResult, std::optional<MutationToken>> readOf(const kvOpManagerCore& m, const Core& res) {
  GetResult r;
  r.cas = res.Cas;
  r.transcoder = m.Transcoder();
  r.flags = res.Flags;
  r.contents = res.Value.str();
  return {r, std::nullopt};
}

// Exists passes this to run so that a missing document is an answer and not a failure: not-found
// becomes a default ExistsResult. A nullopt means the error is not absorbed.
std::optional<ExistsResult> missingDocument(const base::Error& err) {
  if (!base::Is(err, ErrDocumentNotFound)) return std::nullopt;
  return ExistsResult{};
}

// Not stored on append or prepend means the document is missing.
base::Error notStoredAsNotFound(const base::Error& err) {
  // Other errors pass through untouched, and so does an ErrNotStored that has no KeyValueError in
  // its chain, since there is no record to rewrite.
  if (!base::Is(err, quillon::ErrNotStored)) return err;
  const auto* rec = base::As<quillon::KeyValueError>(err);
  if (!rec) return err;
  // The record is copied because the one found belongs to err. Only InnerError changes, so the
  // other fields still describe the answer that came back.
  quillon::KeyValueError copy = *rec;
  copy.InnerError = ErrDocumentNotFound;
  return quillon::MakeError(std::move(copy));
}

// The parts of a write's options all three store operations share.
template <class Opts, class Core>
void fillWrite(kvOpManagerCore& m, const Opts& opts, Core& core) {
  // Needs a manager that prepareWrite has already accepted, as the value, flags and durability are
  // taken from it and not from opts. Cas and PreserveExpiry are left to the callers, because not
  // all three requests set them.
  core.Key = keyOf(m);
  core.Common = commonOf(m);
  // Borrowed, not copied: the bytes are reached through m, so m must outlive the request. The
  // store operations meet this by keeping m on their stack until run has returned.
  core.Value = Bytes::Borrow(m.ValueBytes());
  core.Flags = m.ValueFlags();
  core.Expiry = durationToExpiry(opts.Expiry);
  core.DurabilityLevel = m.DurabilityLevel();
  core.DurabilityLevelTimeout = m.DurabilityTimeout();
}

// Steps 1 to 8 of a store operation: the transcoder, the value, the durability and the rest.
template <class Opts>
base::Error prepareWrite(kvOpManagerCore& m, const std::string& id, const Value& val, const Opts& opts) {
  // The setters' outcomes are not looked at one by one; CheckReadyForOp at the end is the single
  // place where a bad option or value can stop the operation. Callers must return on its error
  // before building a request.
  m.SetDocumentID(id);
  m.SetTranscoder(opts.Transcoder);
  m.SetValue(val);
  m.SetDuraOptions(opts.PersistTo, opts.ReplicateTo, opts.DurabilityLevel);
  setCommon(m, opts);
  // The test is made at compile time, so an options type without this member can use the template
  // too and the call simply drops out.
  if constexpr (requires { opts.PreserveExpiry; }) m.SetPreserveExpiry(opts.PreserveExpiry);
  return m.CheckReadyForOp();
}

// The operations without a body: id, no transcoder, durability where they have it, the rest.
template <class Opts>
base::Error preparePlain(kvOpManagerCore& m, const std::string& id, const Opts& opts) {
  m.SetDocumentID(id);
  // Both tests below are made at compile time per options type, which lets reads, removals,
  // counters and unlocks share one template although their options differ.
  if constexpr (requires { opts.Transcoder; }) m.SetTranscoder(opts.Transcoder);
  // PersistTo stands for the whole durability group: an options type that has it must also have
  // ReplicateTo and DurabilityLevel, or the instantiation does not compile.
  if constexpr (requires { opts.PersistTo; })
    m.SetDuraOptions(opts.PersistTo, opts.ReplicateTo, opts.DurabilityLevel);
  setCommon(m, opts);
  return m.CheckReadyForOp();
}

// Append and Prepend differ only in the operation name and the agent call, both chosen by the
// append flag. The caller's bytes go out as they are, with no transcoder and no flags.
template <class Opts>
base::Result<MutationResult> adjoin(kvProviderCore& p, const Collection& c, const std::string& id,
                                    const std::vector<uint8_t>& val, const Opts& opts, bool append) {
  kvOpManagerCore m(c, append ? "append" : "prepend", opts.ParentSpan, p);
  if (base::Error err = preparePlain(m, id, opts)) return failed<MutationResult>(m, err);
  quillon::AdjoinOptions core;
  core.Key = keyOf(m);
  // Points into the caller's vector, which must stay unchanged until run returns.
  core.Value = Bytes::Borrow(std::span<const uint8_t>(val));
  core.Common = commonOf(m);
  core.Cas = opts.Cas;
  core.DurabilityLevel = m.DurabilityLevel();
  core.DurabilityLevelTimeout = m.DurabilityTimeout();
  // core is captured by reference and moved out in the call, so send is good for one dispatch
  // only; a second would send an emptied struct. The send lambdas of the other blocking operations
  // work the same way.
  auto send = [&](quillon::AdjoinCallback cb) {
    return append ? p.agent->Append(std::move(core), std::move(cb)) : p.agent->Prepend(std::move(core), std::move(cb));
  };
  return run<MutationResult, quillon::AdjoinResult>(
      m, send, [&](const quillon::AdjoinResult& r) { return mutationOf(m, r); }, nullptr, &notStoredAsNotFound);
}

// Increment and Decrement share this body, and Delta is passed on as given with the direction
// chosen by the agent call. A negative Initial means none was given: -1 is sent as
// 18446744073709551615, whereas 0 is sent as 0 and is a real starting value.
template <class Opts>
base::Result<CounterResult> counter(kvProviderCore& p, const Collection& c, const std::string& id, const Opts& opts,
                                    bool increment) {
  // Refused before the manager exists, so no operation is started for a call that cannot be
  // honoured.
  if (opts.Cas != 0)
    return std::unexpected(makeInvalidArgumentsError(increment
                                                         ? "cas is not supported by the server for the Increment operation"
                                                         : "cas is not supported by the server for the Decrement operation"));
  kvOpManagerCore m(c, increment ? "increment" : "decrement", opts.ParentSpan, p);
  if (base::Error err = preparePlain(m, id, opts)) return failed<CounterResult>(m, err);
  quillon::CounterOptions core;
  core.Key = keyOf(m);
  core.Delta = opts.Delta;
  // All bits set: no initial value, so a missing counter is not created.
  core.Initial = opts.Initial >= 0 ? static_cast<uint64_t>(opts.Initial) : std::numeric_limits<uint64_t>::max();
  core.Expiry = durationToExpiry(opts.Expiry);
  core.Common = commonOf(m);
  core.DurabilityLevel = m.DurabilityLevel();
  core.DurabilityLevelTimeout = m.DurabilityTimeout();
  auto send = [&](quillon::CounterCallback cb) {
    return increment ? p.agent->Increment(std::move(core), std::move(cb))
                     : p.agent->Decrement(std::move(core), std::move(cb));
  };
  // The two CounterResult types are different: the quillon one is the agent's answer, the
  // unqualified one is the record for the caller, whose content is the counter's value from that
  // answer.
  return run<CounterResult, quillon::CounterResult>(m, send, [&](const quillon::CounterResult& r) {
    CounterResult out;
    out.cas = r.Cas;
    out.mt = m.EnhanceMt(r.MutationToken);
    out.content = r.Value;
    return std::pair{out, out.mt};
  });
}

}  // namespace

// Maps to the agent's Add. No Cas is set, since an insert has no earlier version of the document
// to compare with.
base::Result<MutationResult> kvProviderCore::Insert(const Collection& c, const Key& id, const Value& val,
                                                    const InsertOptions& opts) {
  kvOpManagerCore m(c, "insert", opts.ParentSpan, *this);
  if (base::Error err = prepareWrite(m, id, val, opts)) return failed<MutationResult>(m, err);
  quillon::AddOptions core;
  fillWrite(m, opts, core);
  return run<MutationResult, quillon::StoreResult>(
      m, [&](quillon::StoreCallback cb) { return agent->Add(std::move(core), std::move(cb)); },
      [&](const quillon::StoreResult& r) { return mutationOf(m, r); });
}

base::Result<MutationResult> kvProviderCore::Upsert(const Collection& c, const Key& id, const Value& val,
                                                    const UpsertOptions& opts) {
  kvOpManagerCore m(c, "upsert", opts.ParentSpan, *this);
  if (base::Error err = prepareWrite(m, id, val, opts)) return failed<MutationResult>(m, err);
  quillon::SetOptions core;
  fillWrite(m, opts, core);
  // Set after fillWrite, which does not know this field, and read from the manager, where
  // prepareWrite stored it.
  core.PreserveExpiry = m.PreserveExpiry();
  return run<MutationResult, quillon::StoreResult>(
      m, [&](quillon::StoreCallback cb) { return agent->Set(std::move(core), std::move(cb)); },
      [&](const quillon::StoreResult& r) { return mutationOf(m, r); });
}

base::Result<MutationResult> kvProviderCore::Replace(const Collection& c, const Key& id, const Value& val,
                                                     const ReplaceOptions& opts) {
  kvOpManagerCore m(c, "replace", opts.ParentSpan, *this);
  if (base::Error err = prepareWrite(m, id, val, opts)) return failed<MutationResult>(m, err);
  quillon::ReplaceOptions core;
  fillWrite(m, opts, core);
  core.PreserveExpiry = m.PreserveExpiry();
  // Of the three store operations this is the one that sends a Cas, so a replace can be tied to
  // the version the caller read.
  core.Cas = opts.Cas;
  return run<MutationResult, quillon::StoreResult>(
      m, [&](quillon::StoreCallback cb) { return agent->Replace(std::move(core), std::move(cb)); },
      [&](const quillon::StoreResult& r) { return mutationOf(m, r); });
}

// Past this many lookup entries the whole document is read and the paths picked out here.
constexpr std::size_t kMaxProjectedEntries = 16;

// Builds a GetResult from one LookupIn. The lookup entries have a fixed order: expiry, then flags,
// then content. With expiry and no projection they are expiry, flags, document, and two are
// dropped before the content is assembled; with expiry and paths a and b they are expiry, a, b,
// and one is dropped.
base::Result<GetResult> kvProviderCore::getProjected(const Collection& c, const Key& id, const GetOptions& opts) {
  kvOpManagerCore m(c, "get", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<GetResult>(m, err);
  // Expiry takes up one entry of the limit. Sixteen paths alone give 16 and are looked up one by
  // one; sixteen paths with expiry give 17 and fall back to the whole document. An empty
  // projection also takes the whole-document branch.
  const std::size_t entries = opts.Project.size() + (opts.WithExpiry ? 1 : 0);
  const bool subDoc = !opts.Project.empty() && entries <= kMaxProjectedEntries;
  // Flags are requested only when the document is returned whole; a projected result leaves
  // out.flags at its default.
  const bool withFlags = opts.WithExpiry && opts.Project.empty();

  std::vector<LookupInSpec> pathOps;
  // These entries must stay in front of the content entries: the code below reads expiry at index
  // 0 and flags at the next index, then cuts both off the front.
  if (opts.WithExpiry) pathOps.push_back({quillon::memd::SubDocOpGet, "$document.exptime", true});
  if (withFlags) pathOps.push_back({quillon::memd::SubDocOpGet, "$document.flags", true});
  if (subDoc) {
    for (const std::string& path : opts.Project) pathOps.push_back({quillon::memd::SubDocOpGet, path, false});
  } else {
    pathOps.push_back({quillon::memd::SubDocOpGet, "", false});
  }

  LookupInOptions lookup;
  // The lookup is nested under this operation's span. Context, timeout, retry strategy and user
  // are copied from opts because LookupIn is called as an operation of its own and takes nothing
  // else from m.
  lookup.ParentSpan = m.TraceSpan();
  lookup.Context = opts.Context;
  lookup.Timeout = opts.Timeout;
  lookup.RetryStrategy = opts.RetryStrategy;
  lookup.Internal.User = opts.Internal.User;
  base::Result<LookupInResult> res = LookupIn(c, id, pathOps, lookup);
  if (!res) return failed<GetResult>(m, res.error());

  GetResult out;
  std::size_t drop = 0;
  if (opts.WithExpiry) {
    int64_t exptime = 0;
    // An unreadable expiry fails the whole read, even if the content arrived.
    if (base::Error err = res->ContentAt(0, exptime)) return failed<GetResult>(m, err);
    // An exptime of 0 means the document does not expire and leaves a default Time; a positive one
    // is read as Unix seconds.
    out.expiryTime = exptime > 0 ? base::Time::Unix(exptime, 0).Local() : base::Time();
    ++drop;
  }
  if (withFlags) {
    uint32_t flags = 0;
    // drop is 1 here, because withFlags implies WithExpiry and the expiry entry has been counted.
    if (base::Error err = res->ContentAt(drop, flags)) return failed<GetResult>(m, err);
    out.flags = flags;
    ++drop;
  }
  // Results and specs are shortened by the same count, so index 0 of both is the first content
  // entry. This has to come after the expiry and flags were read, as it shifts every index. rest
  // is only a view, so pathOps must not change from here on.
  res->contents.erase(res->contents.begin(), res->contents.begin() + static_cast<std::ptrdiff_t>(drop));
  std::span<const LookupInSpec> rest(pathOps.data() + drop, pathOps.size() - drop);
  out.transcoder = m.Transcoder();
  out.cas = res->Cas();
  base::Result<std::string> content =
      subDoc ? fromSubDoc(rest, *res) : fromFullProjection(rest, *res, opts.Project);
  // Placed before the check of content so that the operation is finished whether or not the
  // document could be assembled.
  m.Finish();
  if (!content) return std::unexpected(std::move(content).error());
  out.contents = std::move(*content);
  return out;
}

base::Result<GetResult> kvProviderCore::Get(const Collection& c, const Key& id, const GetOptions& opts) {
  // Decided before a manager is created, since getProjected makes its own "get" manager and a
  // second one here would count the operation twice.
  if (!opts.Project.empty() || opts.WithExpiry) return getProjected(c, id, opts);
  kvOpManagerCore m(c, "get", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<GetResult>(m, err);
  quillon::GetOptions core;
  core.Key = keyOf(m);
  core.Common = commonOf(m);
  return run<GetResult, quillon::GetResult>(
      m, [&](quillon::GetCallback cb) { return agent->Get(std::move(core), std::move(cb)); },
      [&](const quillon::GetResult& r) { return readOf(m, r); });
}

base::Result<GetResult> kvProviderCore::GetAndTouch(const Collection& c, const Key& id, base::Duration expiry,
                                                    const GetAndTouchOptions& opts) {
  kvOpManagerCore m(c, "get_and_touch", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<GetResult>(m, err);
  quillon::GetAndTouchOptions core;
  core.Key = keyOf(m);
  // The new expiry comes from the argument, not from opts, and uses the same conversion as the
  // store operations.
  core.Expiry = durationToExpiry(expiry);
  core.Common = commonOf(m);
  return run<GetResult, quillon::GetAndTouchResult>(
      m, [&](quillon::GetAndTouchCallback cb) { return agent->GetAndTouch(std::move(core), std::move(cb)); },
      [&](const quillon::GetAndTouchResult& r) { return readOf(m, r); });
}

base::Result<GetResult> kvProviderCore::GetAndLock(const Collection& c, const Key& id, base::Duration lockTime,
                                                   const GetAndLockOptions& opts) {
  kvOpManagerCore m(c, "get_and_lock", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<GetResult>(m, err);
  quillon::GetAndLockOptions core;
  core.Key = keyOf(m);
  // Lock times are converted with durationToSeconds32 and expiries with durationToExpiry; the two
  // should not be swapped.
  core.LockTime = durationToSeconds32(lockTime);
  core.Common = commonOf(m);
  return run<GetResult, quillon::GetAndLockResult>(
      m, [&](quillon::GetAndLockCallback cb) { return agent->GetAndLock(std::move(core), std::move(cb)); },
      [&](const quillon::GetAndLockResult& r) { return readOf(m, r); });
}

// Asks for metadata, so the content is not transferred. Absence shows up in two ways: a successful
// answer with a nonzero Deleted gives docExists false along with a cas, and a not-found error is
// turned into a default result by missingDocument.
base::Result<ExistsResult> kvProviderCore::Exists(const Collection& c, const Key& id, const ExistsOptions& opts) {
  kvOpManagerCore m(c, "exists", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<ExistsResult>(m, err);
  quillon::GetMetaOptions core;
  core.Key = keyOf(m);
  core.Common = commonOf(m);
  return run<ExistsResult, quillon::GetMetaResult>(
      m, [&](quillon::GetMetaCallback cb) { return agent->GetMeta(std::move(core), std::move(cb)); },
      [](const quillon::GetMetaResult& r) {
        ExistsResult out;
        out.cas = r.Cas;
        out.docExists = r.Deleted == 0;
        return std::pair{out, std::optional<MutationToken>()};
      },
      &missingDocument);
}

base::Result<MutationResult> kvProviderCore::Remove(const Collection& c, const Key& id, const RemoveOptions& opts) {
  kvOpManagerCore m(c, "remove", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<MutationResult>(m, err);
  quillon::DeleteOptions core;
  core.Key = keyOf(m);
  core.Common = commonOf(m);
  // Passed on unconditionally, so a removal can be limited to the version the caller read.
  core.Cas = opts.Cas;
  core.DurabilityLevel = m.DurabilityLevel();
  core.DurabilityLevelTimeout = m.DurabilityTimeout();
  return run<MutationResult, quillon::DeleteResult>(
      m, [&](quillon::DeleteCallback cb) { return agent->Delete(std::move(core), std::move(cb)); },
      [&](const quillon::DeleteResult& r) { return mutationOf(m, r); });
}

// There is no record to return, so std::monostate fills the result type that failed and run
// require, and only the error is taken out. The token still goes to run as the second half of the
// pair.
base::Error kvProviderCore::Unlock(const Collection& c, const Key& id, uint64_t cas, const UnlockOptions& opts) {
  kvOpManagerCore m(c, "unlock", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<std::monostate>(m, err).error();
  quillon::UnlockOptions core;
  core.Key = keyOf(m);
  core.Cas = cas;
  core.Common = commonOf(m);
  auto done = run<std::monostate, quillon::UnlockResult>(
      m, [&](quillon::UnlockCallback cb) { return agent->Unlock(std::move(core), std::move(cb)); },
      [&](const quillon::UnlockResult& r) { return std::pair{std::monostate{}, m.EnhanceMt(r.MutationToken)}; });
  // An empty base::Error is the success value here.
  return done ? base::Error() : done.error();
}

base::Result<MutationResult> kvProviderCore::Touch(const Collection& c, const Key& id, base::Duration expiry,
                                                   const TouchOptions& opts) {
  kvOpManagerCore m(c, "touch", opts.ParentSpan, *this);
  if (base::Error err = preparePlain(m, id, opts)) return failed<MutationResult>(m, err);
  quillon::TouchOptions core;
  core.Key = keyOf(m);
  core.Expiry = durationToExpiry(expiry);
  core.Common = commonOf(m);
  return run<MutationResult, quillon::TouchResult>(
      m, [&](quillon::TouchCallback cb) { return agent->Touch(std::move(core), std::move(cb)); },
      [&](const quillon::TouchResult& r) { return mutationOf(m, r); });
}

base::Result<MutationResult> kvProviderCore::Append(const Collection& c, const Key& id,
                                                    const std::vector<uint8_t>& val, const AppendOptions& opts) {
  return adjoin(*this, c, id, val, opts, true);
}

base::Result<MutationResult> kvProviderCore::Prepend(const Collection& c, const Key& id,
                                                     const std::vector<uint8_t>& val, const PrependOptions& opts) {
  return adjoin(*this, c, id, val, opts, false);
}

base::Result<CounterResult> kvProviderCore::Increment(const Collection& c, const Key& id,
                                                      const IncrementOptions& opts) {
  return counter(*this, c, id, opts, true);
}

base::Result<CounterResult> kvProviderCore::Decrement(const Collection& c, const Key& id,
                                                      const DecrementOptions& opts) {
  return counter(*this, c, id, opts, false);
}

base::Result<uint32_t> kvProviderCore::getCollectionID(const base::Context& ctx, const Collection& c,
                                                       const std::shared_ptr<RequestSpan>& parentSpan,
                                                       base::Duration timeout, const std::string& user) {
  // Answered without a manager or a request, so this path works without an agent.
  if (c.isDefault()) return 0u;
  kvOpManagerCore m(c, "get_collection_id", parentSpan, *this);
  // Set by hand because there is no document id and no options struct for preparePlain to read.
  // For the same reason the trace context, deadline and user are filled in below without commonOf.
  m.SetTimeout(timeout);
  m.SetImpersonate(user);
  m.SetContext(ctx);
  if (base::Error err = m.CheckReadyForOp()) return failed<uint32_t>(m, err);
  quillon::GetCollectionIDOptions core;
  core.TraceContext = m.TraceSpanContext();
  core.Deadline = m.Deadline();
  core.User = user;
  return run<uint32_t, quillon::GetCollectionIDResult>(
      m,
      [&](quillon::GetCollectionIDCallback cb) {
        return agent->GetCollectionID(c.scopeName, c.collectionName, std::move(core), std::move(cb));
      },
      [](const quillon::GetCollectionIDResult& r) { return std::pair{r.CollectionID, std::optional<MutationToken>()}; });
}

// Returns a stream, not the documents: a failure to plan the reads is reported here, while the
// outcome of each copy arrives through out.res. The start lambda refers to this call's arguments
// and plan, so it may run only while this function is active.
base::Result<GetAllReplicasResult> kvProviderCore::GetAllReplicas(const Collection& c, const Key& id,
                                                                 const GetAllReplicaOptions& opts) {
  base::Result<replicaPlan> plan = planReplicas(*this, c, id, "get_all_replicas", opts, nullptr);
  if (!plan) return std::unexpected(plan.error());
  auto start = [&](const std::shared_ptr<replicaCopy>& rc, coreReplicasResult<GetReplicaResult>* stream) {
    kvOpManagerCore& m = rc->m;
    m.SetDocumentID(id);
    m.SetTranscoder(opts.Transcoder);
    // The timeout comes from the plan and the context from the shared fan, not from opts, so that
    // all copies are bound by the same limits.
    m.SetRetryStrategy(opts.RetryStrategy);
    m.SetTimeout(plan->timeout);
    m.SetImpersonate(opts.Internal.User);
    m.SetContext(rc->fan->ctx);
    // Index 0 is the active copy and is read with an ordinary Get; index 1 and up are replicas and
    // are read with GetOneReplica.
    const bool replica = rc->idx > 0;
    // Used for both kinds of answer. It holds replica by value and takes the manager as a
    // parameter, because an answer can arrive after this function has returned.
    auto build = [replica](const kvOpManagerCore& mgr, const quillon::GetResult& r) {
      GetReplicaResult out;
      // Assigns only the GetResult part of the larger record; isReplica is then set separately.
      static_cast<GetResult&>(out) = readOf(mgr, r).first;
      out.isReplica = replica;
      return out;
    };
    if (!replica) {
      startReplicaCopy<GetReplicaResult, quillon::GetResult>(
          rc, stream,
          [this](kvOpManagerCore& mgr, quillon::GetCallback cb) {
            quillon::GetOptions core;
            core.Key = keyOf(mgr);
            core.Common = commonOf(mgr);
            return agent->Get(std::move(core), std::move(cb));
          },
          build);
      return;
    }
    startReplicaCopy<GetReplicaResult, quillon::GetReplicaResult>(
        rc, stream,
        [this, idx = rc->idx](kvOpManagerCore& mgr, quillon::GetReplicaCallback cb) {
          quillon::GetOneReplicaOptions core;
          core.Key = keyOf(mgr);
          core.Common = commonOf(mgr);
          core.ReplicaIdx = idx;
          return agent->GetOneReplica(std::move(core), std::move(cb));
        },
        build);
  };
  GetAllReplicasResult out;
  // Reads of documents run under the background context: the caller's reaches them only
  // through the closer.
  out.res = runReplicas<GetReplicaResult>(*this, c, *plan, opts.Context, base::Context::Background(), "get_replica",
                                          start);
  return out;
}

base::Result<GetReplicaResult> kvProviderCore::GetAnyReplica(const Collection& c, const Key& id,
                                                             const GetAnyReplicaOptions& opts) {
  // anyReplica supplies the options for all copies and the lambda starts the same fan-out as
  // GetAllReplicas, so changes there affect this call too.
  return anyReplica<GetReplicaResult, GetAllReplicaOptions>(
      *this, c, "get_any_replica", opts, [&](const GetAllReplicaOptions& all) { return GetAllReplicas(c, id, all); });
}

}  // namespace plover
