// The active transaction records: their ids, the attempt's choice of one and the writes of its
// entry.
#include <fmt/format.h>
#include <zlib.h>

#include <charconv>
#include <limits>

#include "base/json.h"
#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_subdoc.h"

namespace quillon {

// Only bits 16 to 25 of the CRC-32 count, so the result runs from 0 to 1023 and a list indexed by
// it needs at least 1024 entries. For the key "123456789" the CRC is 0xCBF43926; shifted it is
// 0xCBF4, and its low ten bits are 0x3F4, index 1012. An empty key is allowed and gives 0.
uint32_t transactionAtrIndex(std::string_view key) {
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
  return (crc >> 16) & 0x3FF;
}

// The rule the list keeps is that transactionAtrIndex(ids[i]) == i, so an id hashes back to its
// own index. The function-local static is initialised once even when several threads call at the
// same time, and the returned reference stays good until the program ends.
const std::array<std::string, transactionAtrIDCount>& transactionAtrIDList() {
  // Built by its rule once, at about a thousand tries an index: the prefix's CRC is taken once and
  // continued over each hex suffix, since a format and a whole CRC per try took most of a second
  // (seven under ThreadSanitizer), spent on the first transaction's clock.
  static const std::array<std::string, transactionAtrIDCount> ids = [] {
    std::array<std::string, transactionAtrIDCount> out;
    for (uint32_t i = 0; i < transactionAtrIDCount; ++i) {
      const std::string prefix = fmt::format("_txn:atr-{}-#", i);
      const uLong prefixCrc =
          ::crc32(0L, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
      // Counting up from 0 and stopping at the first match makes the list the same on every run
      // and in every process, which clients sharing these records depend on. A match at n = 31 for
      // index 5 would give "_txn:atr-5-#1f".
      for (uint32_t n = 0;; ++n) {
        // to_chars writes no terminator, so the length has to come from the end pointer both for
        // the CRC and for the string built below.
        char hex[8];
        const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
        (void)ec;  // eight hex digits hold any uint32_t
        const auto len = static_cast<uInt>(end - hex);
        const auto crc = static_cast<uint32_t>(::crc32(prefixCrc, reinterpret_cast<const Bytef*>(hex), len));
        if (((crc >> 16) & 0x3FF) == i) {
          out[i] = prefix + std::string(hex, len);
          break;
        }
      }
    }
    return out;
  }();
  return ids;
}

// Settles where the attempt's ATR lives before any entry write: the key comes from the first
// document's key or from the hook, the agent, user and collection from the configured location or
// else from the first document. The writes and the state read further down address the record
// through the four location fields and atrKey set here. An empty error passed to cb means all of
// them are set.
void transactionAttempt::selectAtrLocked(Agent* firstAgent, std::string firstOboUser, std::string firstScopeName,
                                         std::string firstCollectionName, std::string firstKey,
                                         Continuation<base::Error> cb) {
  (void)firstScopeName;  // the ATR goes to the default collection, whatever the
                         // document's own
  (void)firstCollectionName;
  // Every id takes part: the configured number of ATRs does not narrow the
  // choice.
  std::string candidate = transactionAtrIDList()[transactionAtrIndex(firstKey)];
  // The hook may answer later, so the callback owns the attempt through self and carries its own
  // copies of the user and the candidate id.
  hooks->RandomATRIDForVbucket([self = shared_from_this(), firstAgent, firstOboUser = std::move(firstOboUser),
                                candidate = std::move(candidate),
                                cb = std::move(cb)](std::string hookID, base::Error err) mutable {
    if (err) {
      cb(self->operationFailed({classifyError(err), true, true, false, TransactionErrorReasonTransactionFailed}));
      return;
    }
    // An empty id from the hook means no override, and the id chosen by hash stays.
    if (!hookID.empty()) candidate = std::move(hookID);
    // A configured location wins as a whole, user included, so parts of it are never mixed with
    // the first document's. The id is still the one chosen above.
    if (self->atrLocation.Agent != nullptr) {
      self->atrAgent = self->atrLocation.Agent;
      self->atrOboUser = self->atrLocation.OboUser;
      self->atrScopeName = self->atrLocation.ScopeName;
      self->atrCollectionName = self->atrLocation.CollectionName;
    } else if (self->enableExplicitATRs) {
      // The two true values are no-retry and no-rollback, as the fail helpers below name them.
      // This path returns before any of the attempt's ATR fields has been set.
      cb(self->operationFailed({classifyError(base::Error::New("atrs must be explicitly defined")), true, true, false,
                                TransactionErrorReasonTransactionFailed}));
      return;
    } else {
      self->atrAgent = firstAgent;
      self->atrOboUser = std::move(firstOboUser);
      self->atrScopeName = "_default";
      self->atrCollectionName = "_default";
    }
    self->atrKey = std::move(candidate);
    cb({});
  });
}

// An attempt id is spliced into subdocument paths such as "attempts.<id>.st", where dots, brackets
// and backticks have a meaning of their own. An id "a.b" would address a field b inside an entry
// a, and an empty id would leave an empty path component.
bool isPlainAttemptID(std::string_view id) { return !id.empty() && id.find_first_of(".[]`") == std::string_view::npos; }

// Works out how long an entry still has, taking the present from the HLC passed in and not from
// the local clock, so a skewed client clock does not matter. With a pending time of 1,000,000 ms,
// an expiry of 15,000 ms and an HLC of 1,010 s, the result is 1,015,000 - 1,010,000 = 5,000 ms. At
// 1,020 s it is -5,000: a negative value is a valid answer and means the entry expired that long
// ago.
base::Result<atrEntryRead> decodeAtrEntryRead(std::string_view entryJSON, std::string_view hlcJSON) {
  atrEntryRead out;
  if (base::Result<void> r = base::Unmarshal(entryJSON, out.entry); !r)
    return std::unexpected(wrapError(r.error(), "could not decode ATR entry"));
  jsonHLC hlc;
  if (base::Result<void> r = base::Unmarshal(hlcJSON, hlc); !r)
    return std::unexpected(wrapError(r.error(), "could not decode HLC"));
  base::Result<int64_t> nowSecs = parseHLCToSeconds(hlc);
  if (!nowSecs) return std::unexpected(nowSecs.error());
  base::Result<uint64_t> pendingMs = parseCASToMilliseconds(out.entry.PendingCAS);
  if (!pendingMs) return std::unexpected(pendingMs.error());
  // Every part is the peer's: add in a wider type and refuse what does not fit.
  const __int128 ms = static_cast<__int128>(*pendingMs) + out.entry.ExpiryTime - static_cast<__int128>(*nowSecs) * 1000;
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min())
    return std::unexpected(base::Error::New("ATR entry expiry out of range"));
  out.expiresInMs = static_cast<int64_t>(ms);
  return out;
}

namespace {

using namespace std::chrono_literals;

// The pause before an entry write or a read of the entry's state is tried again. Neither loop
// counts its tries; each goes on until a try ends in some other outcome.
constexpr base::Duration atrRetryWait = 3ms;

constexpr SubdocFlag flagXattr = memd::SubdocFlagXattrPath;
// Without the expand flag the server would store the macro's text as it stands instead of the CAS.
constexpr auto flagXattrMacros = static_cast<SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagExpandMacros);
// Creates the missing parents of a path, which the first write needs because neither "attempts"
// nor the entry below it need exist yet.
constexpr auto flagXattrMkdir = static_cast<SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagMkDirP);

// The inner quotes belong to the value: a subdocument value is JSON, so the macro has to travel as
// a JSON string.
constexpr std::string_view mutationCasMacro = "\"${Mutation.CAS}\"";

// Subdocument values are JSON text, so a plain word has to gain its quotes: abc is sent as "abc".
// Text that cannot be marshalled is sent as the empty JSON string.
std::string jsonText(const std::string& s) { return base::Marshal(s).value_or("\"\""); }

// Continuations are move-only; the agent's and the timer's callbacks are copied.
template <class... Args>
std::shared_ptr<Continuation<Args...>> shareContinuation(Continuation<Args...> cb) {
  // All copies of a callback share this one continuation, so exactly one of the paths that hold it
  // may run it.
  return std::make_shared<Continuation<Args...>>(std::move(cb));
}

// Changes which error the caller sees but keeps the class, so code that decides by class behaves
// the same for the retyped error.
classifiedError retyped(const base::Error& errType, const classifiedError& cerr) {
  return {newBasicRetypedError(errType, cerr.Source), cerr.Class};
}

}  // namespace

// What a failed step of an entry write comes to.
enum class atrNext { Done, Retry, Resolve };
// A default-made verdict is Done without an error, which is success; the handlers return {} for
// failures that turn out to be harmless. Retry and Resolve leave err unread.
struct atrVerdict {
  atrNext next = atrNext::Done;
  base::Error err;  // for Done: the callback's failure, none for success
};

// One entry write, described as data for runAtrWriteLocked. The same object serves every try, so
// whatever the callbacks keep in it or capture by pointer carries over from one try to the next.
// Most callbacks hold a bare pointer to the attempt; it is cb, holding a shared one, that keeps
// the attempt alive.
struct transactionAttempt::atrWrite {
  std::string stage;
  bool proceedInOvertime = false;
  // Both hook members must be set: they are called without a check, unlike beforeSend and
  // afterSuccess, which may be left empty.
  void (TransactionHooks::*before)(TransactionHookCallback) = nullptr;
  void (TransactionHooks::*after)(TransactionHookCallback) = nullptr;
  std::string operationID;
  SubdocDocFlag docFlags = memd::SubdocDocFlagNone;
  // Called afresh on every try, since the ops are moved into the request and a time among them has
  // to be current.
  std::function<base::Result<std::vector<SubDocOp>>()> build;
  bool buildBeforeExpiryCheck = false;  // the lists of staged mutations, which may fail
  std::function<void()> beforeSend;
  std::function<void()> afterSuccess;
  // Receives failures from every step: the build, the expiry check, both hooks, the send and the
  // single ops. It alone decides whether the write ends, runs again or is resolved by reading the
  // entry.
  std::function<atrVerdict(const classifiedError&)> onError;
  Continuation<base::Error> cb;
};

// Failures come back in two ways and a caller must handle both: a returned error means the wait
// for the bucket's capabilities could not be started, while anything later arrives through cb. A
// result given to cb may still hold errors of single ops, which are not looked at here.
std::optional<classifiedError> transactionAttempt::atrMutateInWrapper(std::string operationID,
                                                                      std::vector<SubDocOp> ops, SubdocDocFlag flags,
                                                                      AtrMutateInCallback cb) {
  auto held = shareContinuation(std::move(cb));
  base::Error err = supportsBucketCap(
      atrAgent, BucketCapabilityBinaryXattr, std::move(operationID),
      [self = shared_from_this(), ops = std::move(ops), flags, held](bool binaryXattr, base::Error waitErr) mutable {
        if (waitErr) {
          (*held)(std::nullopt, classifyError(waitErr));
          return;
        }
        // The level is converted before anything is sent, so one with no wire equivalent ends here
        // as an ordinary failure.
        base::Result<memd::DurabilityLevel> level = transactionsDurabilityLevelToMemd(self->durabilityLevel);
        if (!level) {
          (*held)(std::nullopt, classifyError(level.error()));
          return;
        }
        const transactionsMutationTimeoutsResult t =
            transactionsMutationTimeouts(self->keyValueTimeout, self->durabilityLevel);
        MutateInOptions opts;
        opts.Key = memd::Bytes::Copy(self->atrKey);
        opts.Flags = flags;
        opts.Ops = std::move(ops);
        opts.Common.ScopeName = self->atrScopeName;
        opts.Common.CollectionName = self->atrCollectionName;
        opts.Common.Deadline = t.deadline;
        opts.Common.User = self->atrOboUser;
        opts.DurabilityLevel = *level;
        opts.DurabilityLevelTimeout = t.durabilityTimeout;
        // The body is one byte that is not JSON: say so where the server can keep it.
        opts.userFlags = binaryXattr ? 0x03000000 : 0;
        OpResult sent = self->atrAgent->MutateIn(std::move(opts),
                                                 [self, held](const MutateInResult* res, const base::Error& sendErr) {
                                                   // Once the request is out, errors go through
                                                   // classifyMutationError instead of classifyError,
                                                   // because a write that failed in flight may still
                                                   // have been applied.
                                                   if (sendErr) {
                                                     (*held)(std::nullopt, classifyMutationError(sendErr));
                                                     return;
                                                   }
                                                   self->ReportResourceUnits(res->Internal.ResourceUnits);
                                                   (*held)(*res, std::nullopt);
                                                 });
        // The request was not accepted for sending, so the failure is reported from here.
        if (!sent) (*held)(std::nullopt, classifyError(sent.error()));
      });
  if (err) return classifyError(err);
  return std::nullopt;
}

// The single exit for failures of an entry write. Resource units are reported first, so tries that
// will be repeated are counted as well.
void transactionAttempt::atrWriteFailed(std::shared_ptr<atrWrite> w, const classifiedError& cerr) {
  ReportResourceUnitsError(cerr.Source);
  atrVerdict v = w->onError(cerr);
  switch (v.next) {
    case atrNext::Done:
      // An empty err is success here: setATRPendingLocked ends this way when its entry already
      // exists.
      w->cb(std::move(v.err));
      return;
    case atrNext::Retry:
      // The lock stays held: the caller's callback has not run.
      afterFunc(atrRetryWait, [self = shared_from_this(), w] { self->runAtrWriteLocked(w); });
      return;
    case atrNext::Resolve:
      // The callback moves on to the resolution, which now owes the caller its answer; w must not
      // be run again after this.
      resolveATRCommitConflictLocked(std::move(w->cb));
      return;
  }
}

// Runs one try in a fixed order: expiry check, before hook, send, look at each op, after hook,
// afterSuccess, callback. Any failure leaves this chain through atrWriteFailed, and a retry starts
// again from the top, hooks and expiry check included.
void transactionAttempt::runAtrWriteLocked(std::shared_ptr<atrWrite> w) {
  std::optional<std::vector<SubDocOp>> early;
  // For writes that carry the staged mutations, a list that cannot be built is reported ahead of
  // an expiry or a hook's error.
  if (w->buildBeforeExpiryCheck) {
    base::Result<std::vector<SubDocOp>> ops = w->build();
    if (!ops) {
      atrWriteFailed(w, classifyError(ops.error()));
      return;
    }
    early = std::move(*ops);
  }
  checkExpiredAtomic(
      w->stage, "", w->proceedInOvertime,
      [self = shared_from_this(), w, early = std::move(early)](std::optional<classifiedError> expired) mutable {
        if (expired) {
          self->atrWriteFailed(w, *expired);
          return;
        }
        ((*self->hooks).*(w->before))([self, w, early = std::move(early)](base::Error err) mutable {
          if (err) {
            self->atrWriteFailed(w, classifyError(err));
            return;
          }
          std::vector<SubDocOp> ops;
          if (early) {
            ops = std::move(*early);
          } else {
            // Built as late as possible, so that the remaining time in the pending entry is
            // measured after the before hook has finished.
            base::Result<std::vector<SubDocOp>> built = w->build();
            if (!built) {
              self->atrWriteFailed(w, classifyError(built.error()));
              return;
            }
            ops = std::move(*built);
          }
          if (w->beforeSend) w->beforeSend();
          std::optional<classifiedError> notStarted = self->atrMutateInWrapper(
              w->operationID, std::move(ops), w->docFlags,
              [self, w](std::optional<MutateInResult> res, std::optional<classifiedError> cerr) {
                if (cerr) {
                  self->atrWriteFailed(w, *cerr);
                  return;
                }
                // A request can succeed as a whole while one of its ops failed, so each op is
                // checked. The first error in op order is the one that decides the verdict.
                for (const SubDocResult& op : res->Ops) {
                  if (op.Err) {
                    self->atrWriteFailed(w, classifyError(op.Err));
                    return;
                  }
                }
                ((*self->hooks).*(w->after))([self, w](base::Error hookErr) {
                  // The write has already landed when this hook fails, yet the failure gets the
                  // same verdicts as any other, so a retry can meet its own earlier work. For the
                  // pending write, an ambiguous error here leads to a second try, whose DictAdd
                  // finds the path present, and that counts as success.
                  if (hookErr) {
                    self->atrWriteFailed(w, classifyError(hookErr));
                    return;
                  }
                  if (w->afterSuccess) w->afterSuccess();
                  w->cb({});
                });
              });
          if (notStarted) self->atrWriteFailed(w, *notStarted);
        });
      });
}

// Collects the staged mutations of one type in staging order. With insert A, remove B and insert C
// staged, asking for inserts gives A and C; no match gives an empty list, not an error.
base::Result<std::vector<jsonAtrMutation>> transactionAttempt::atrMutationListLocked(
    TransactionStagedMutationType type) const {
  std::vector<jsonAtrMutation> out;
  for (const transactionStagedMutation& m : stagedMutations) {
    // Checked before the filter, so a mutation of an unknown type fails whichever list is asked
    // for instead of silently missing from all three.
    if (m.OpType != TransactionStagedMutationInsert && m.OpType != TransactionStagedMutationReplace &&
        m.OpType != TransactionStagedMutationRemove)
      return std::unexpected(wrapError(ErrIllegalState, "unexpected staged mutation type"));
    if (m.OpType != type) continue;
    out.push_back({m.Agent != nullptr ? m.Agent->BucketName() : "", m.ScopeName, m.CollectionName, m.Key});
  }
  return out;
}

namespace {

// The "ins", "rep" and "rem" ops, DictSet each, as COMMITTED and ABORTED write them.
base::Result<std::vector<SubDocOp>> appendAtrMutationLists(
    const std::string& prefix, std::vector<SubDocOp> ops,
    const std::function<base::Result<std::vector<jsonAtrMutation>>(TransactionStagedMutationType)>& list) {
  const std::pair<const char*, TransactionStagedMutationType> lists[] = {{"ins", TransactionStagedMutationInsert},
                                                                         {"rep", TransactionStagedMutationReplace},
                                                                         {"rem", TransactionStagedMutationRemove}};
  // A list is written even when it is empty, so a successful write leaves all three fields
  // present. With the prefix "attempts.a1." the first path is "attempts.a1.ins".
  for (const auto& [field, type] : lists) {
    base::Result<std::vector<jsonAtrMutation>> docs = list(type);
    if (!docs) return std::unexpected(docs.error());
    base::Result<std::string> text = base::Marshal(*docs);
    if (!text) return std::unexpected(text.error());
    ops.push_back(txnSubdocOp(memd::SubDocOpDictSet, flagXattr, prefix + field, *text));
  }
  return ops;
}

}  // namespace

// Creates the attempt's entry, and the ATR document too if there is none. The entry's fields are
// added with DictAdd, which refuses an existing path, so a repeated try recognises an entry made
// by an earlier one and does not overwrite it.
void transactionAttempt::setATRPendingLocked(Continuation<base::Error> cb) {
  auto self = shared_from_this();
  auto w = std::make_shared<atrWrite>();
  w->stage = "atrPending";
  w->before = &TransactionHooks::BeforeATRPending;
  w->after = &TransactionHooks::AfterATRPending;
  w->operationID = "setATRPendingLocked";
  w->docFlags = memd::SubdocDocFlagMkDoc;
  w->build = [this]() -> base::Result<std::vector<SubDocOp>> {
    const std::string prefix = "attempts." + id + ".";
    // What is stored is the time left, not a point in time: an attempt of 15 s that has used 200
    // ms writes 14800. decodeAtrEntryRead likewise adds the expiry to the pending time, so the
    // writer's clock never has to agree with the server's.
    const int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(expiryTime - clock()).count();
    std::vector<SubDocOp> ops;
    ops.push_back(txnSubdocOp(memd::SubDocOpDictAdd, txnFlagXattrMkdirMacros, prefix + "tst", mutationCasMacro));
    ops.push_back(txnSubdocOp(memd::SubDocOpDictAdd, flagXattrMkdir, prefix + "tid", jsonText(transactionID)));
    ops.push_back(txnSubdocOp(memd::SubDocOpDictAdd, flagXattrMkdir, prefix + "st",
                              jsonText(std::string(jsonAtrStatePending))));
    ops.push_back(txnSubdocOp(memd::SubDocOpDictAdd, flagXattrMkdir, prefix + "exp", std::to_string(remainingMs)));
    // With no xattr flag and an empty path this op sets the document's body, while the entries
    // live in its xattrs. The explicit length is needed because a string made from the literal
    // "\0" would be empty.
    ops.push_back(txnSubdocOp(memd::SubDocOpSetDoc, memd::SubdocFlagNone, "", std::string(1, '\0')));
    ops.push_back(txnSubdocOp(memd::SubDocOpDictAdd, flagXattrMkdir, prefix + "d",
                              jsonText(transactionsDurabilityLevelToShorthand(durabilityLevel))));
    return ops;
  };
  w->beforeSend = [this] {
    logger->logInfof(id, "Setting ATR {} pending",
                     loggableATRKey{atrAgent->BucketName(), atrScopeName, atrCollectionName, atrKey});
  };
  w->afterSuccess = [this] {
    if (addLostCleanupLocation) addLostCleanupLocation(atrAgent->BucketName(), atrScopeName, atrCollectionName);
  };
  // A transient failure lets the whole transaction be tried again, while an ambiguous one repeats
  // just this write, which DictAdd makes harmless. A hard failure forbids even the rollback; the
  // remaining failures forbid the retry but still allow it.
  w->onError = [this](const classifiedError& cerr) -> atrVerdict {
    auto fail = [this](const classifiedError& c, bool noRetry, bool noRollback, TransactionErrorReason reason) {
      return atrVerdict{atrNext::Done, operationFailed({c, noRetry, noRollback, false, reason})};
    };
    switch (cerr.Class) {
      case TransactionErrorClassFailTransient:
        return fail(cerr, false, false, TransactionErrorReasonTransactionFailed);
      case TransactionErrorClassFailPathAlreadyExists:
        return {};  // an earlier try created the entry
      case TransactionErrorClassFailHard:
        return fail(cerr, true, true, TransactionErrorReasonTransactionFailed);
      case TransactionErrorClassFailAmbiguous:
        return {atrNext::Retry, {}};
      case TransactionErrorClassFailExpiry:
        return fail(cerr, true, false, TransactionErrorReasonTransactionExpired);
      case TransactionErrorClassFailOutOfSpace:
        return fail(retyped(ErrAtrFull, cerr), true, false, TransactionErrorReasonTransactionFailed);
      default:
        return fail(cerr, true, false, TransactionErrorReasonTransactionFailed);
    }
  };
  // The write holds the attempt through w; w holds the callbacks that point back at it.
  w->cb = [self, cb = std::move(cb)](base::Error err) mutable { cb(std::move(err)); };
  runAtrWriteLocked(std::move(w));
}

// Moves the entry to committed together with the lists of what was staged. After an ambiguous
// outcome nobody knows whether the commit happened, so from then on the verdicts here neither
// allow a rollback nor claim a plain failure. A caller passes ambiguityResolution as true to start
// in that state.
void transactionAttempt::setATRCommittedLocked(bool ambiguityResolution, Continuation<base::Error> cb) {
  auto self = shared_from_this();
  auto w = std::make_shared<atrWrite>();
  // Shared with onError so that the mark outlives a single try; once set it is not cleared.
  auto ambiguous = std::make_shared<bool>(ambiguityResolution);
  w->stage = "atrCommit";
  w->before = &TransactionHooks::BeforeATRCommit;
  w->after = &TransactionHooks::AfterATRCommit;
  w->operationID = "setATRCommittedLocked";
  w->buildBeforeExpiryCheck = true;
  w->build = [this]() -> base::Result<std::vector<SubDocOp>> {
    const std::string prefix = "attempts." + id + ".";
    std::vector<SubDocOp> ops;
    ops.push_back(
        txnSubdocOp(memd::SubDocOpDictSet, flagXattr, prefix + "st", jsonText(std::string(jsonAtrStateCommitted))));
    ops.push_back(txnSubdocOp(memd::SubDocOpDictSet, flagXattrMacros, prefix + "tsc", mutationCasMacro));
    // The one DictAdd among these ops serves as the marker of a commit that reached the server.
    // The others are DictSet and would simply overwrite on a second try, so without this op a
    // repeat could not be told from a first write.
    ops.push_back(txnSubdocOp(memd::SubDocOpDictAdd, flagXattr, prefix + "p", "0"));
    return appendAtrMutationLists(prefix, std::move(ops),
                                  [this](TransactionStagedMutationType t) { return atrMutationListLocked(t); });
  };
  w->onError = [this, ambiguous](const classifiedError& cerr) -> atrVerdict {
    const TransactionErrorReason r =
        *ambiguous ? TransactionErrorReasonTransactionCommitAmbiguous : TransactionErrorReasonTransactionFailed;
    auto fail = [this](const classifiedError& c, bool noRetry, bool noRollback, TransactionErrorReason reason) {
      return atrVerdict{atrNext::Done, operationFailed({c, noRetry, noRollback, false, reason})};
    };
    switch (cerr.Class) {
      case TransactionErrorClassFailTransient:
        // An earlier try may have committed, so giving up with a rollback allowed could undo a
        // commit; the write is repeated until its outcome is known.
        if (*ambiguous) return {atrNext::Retry, {}};
        return fail(cerr, false, false, TransactionErrorReasonTransactionFailed);
      case TransactionErrorClassFailDocNotFound:
        return fail(retyped(ErrAtrNotFound, cerr), true, true, r);
      case TransactionErrorClassFailPathNotFound:
        return fail(retyped(ErrAtrEntryNotFound, cerr), true, true, r);
      case TransactionErrorClassFailPathAlreadyExists:
        return {atrNext::Resolve, {}};  // "p" is there: an earlier try reached the server
      case TransactionErrorClassFailHard:
        return fail(cerr, true, true, r);
      // As an example, the first try times out ambiguously and the mark is set; 3 ms later the
      // second try finds "p" present, the state is read back as committed, and the caller gets
      // success.
      case TransactionErrorClassFailAmbiguous:
        *ambiguous = true;
        return {atrNext::Retry, {}};
      case TransactionErrorClassFailExpiry:
        return fail(
            cerr, true, true,
            *ambiguous ? TransactionErrorReasonTransactionCommitAmbiguous : TransactionErrorReasonTransactionExpired);
      case TransactionErrorClassFailOutOfSpace:
        return fail(retyped(ErrAtrFull, cerr), true, true, r);
      default:
        // Without an ambiguous try behind it the commit is known not to have happened, so a
        // rollback is still allowed.
        if (*ambiguous) return fail(cerr, true, true, TransactionErrorReasonTransactionCommitAmbiguous);
        return fail(cerr, true, false, TransactionErrorReasonTransactionFailed);
    }
  };
  w->cb = [self, cb = std::move(cb)](base::Error err) mutable { cb(std::move(err)); };
  runAtrWriteLocked(std::move(w));
}

// Reads the state of this attempt's own entry to learn what an earlier commit try achieved. The
// callback gets either the state with no error or an empty state with an error, and that error's
// reason is commit ambiguous in every case, since the outcome is still unknown.
void transactionAttempt::fetchATRCommitConflictLocked(Continuation<std::string, base::Error> cb) {
  auto held = shareContinuation(std::move(cb));
  auto failed = [self = shared_from_this(), held](const classifiedError& cerr) {
    self->ReportResourceUnitsError(cerr.Source);
    auto fail = [&](const classifiedError& c) {
      (*held)("", self->operationFailed({c, true, true, false, TransactionErrorReasonTransactionCommitAmbiguous}));
    };
    switch (cerr.Class) {
      case TransactionErrorClassFailOther:
      case TransactionErrorClassFailTransient:
        // Starts the whole read again, expiry check included, and moves the continuation into the
        // new call; nothing here may touch held afterwards. The read does not run on in overtime,
        // so an expiry falls to the default case and ends the loop.
        self->afterFunc(atrRetryWait, [self, held] { self->fetchATRCommitConflictLocked(std::move(*held)); });
        return;
      case TransactionErrorClassFailDocNotFound:
        fail(retyped(ErrAtrNotFound, cerr));
        return;
      case TransactionErrorClassFailPathNotFound:
        fail(retyped(ErrAtrEntryNotFound, cerr));
        return;
      default:
        fail(cerr);
        return;
    }
  };
  checkExpiredAtomic(
      "atrCommitAmbiguityResolution", "", false,
      [self = shared_from_this(), held, failed](std::optional<classifiedError> expired) {
        if (expired) {
          failed(*expired);
          return;
        }
        self->hooks->BeforeATRCommitAmbiguityResolution([self, held, failed](base::Error err) {
          if (err) {
            failed(classifyError(err));
            return;
          }
          LookupInOptions opts;
          opts.Key = memd::Bytes::Copy(self->atrKey);
          opts.Ops = {txnSubdocOp(memd::SubDocOpGet, flagXattr, "attempts." + self->id + ".st", std::nullopt)};
          opts.Common.ScopeName = self->atrScopeName;
          opts.Common.CollectionName = self->atrCollectionName;
          // A read has no durability to wait for, so the deadline is the one a write without
          // durability would get.
          opts.Common.Deadline =
              transactionsMutationTimeouts(self->keyValueTimeout, TransactionDurabilityLevelNone).deadline;
          opts.Common.User = self->atrOboUser;
          OpResult sent = self->atrAgent->LookupIn(
              std::move(opts), [self, held, failed](const LookupInResult* res, const base::Error& readErr) {
                if (readErr) {
                  failed(classifyError(readErr));
                  return;
                }
                self->ReportResourceUnits(res->Internal.ResourceUnits);
                // The emptiness test has to come first, because both the condition and the error
                // below look at Ops[0].
                if (res->Ops.empty() || res->Ops[0].Err) {
                  failed(classifyError(res->Ops.empty() ? base::Error::New("no result for the entry's state")
                                                        : res->Ops[0].Err));
                  return;
                }
                std::string st;
                // The value is JSON text with its quotes, which must be removed before the state
                // can be compared with the plain names.
                if (base::Result<void> dec = base::Unmarshal(res->Ops[0].Value.view(), st); !dec) {
                  failed(classifyError(dec.error()));
                  return;
                }
                (*held)(std::move(st), {});
              });
          if (!sent) failed(classifyError(sent.error()));
        });
      });
}

// Turns the state found in the entry into the commit's outcome. Committed is the only one that
// counts as success, because it shows that the earlier try did the work.
void transactionAttempt::resolveATRCommitConflictLocked(Continuation<base::Error> cb) {
  fetchATRCommitConflictLocked(
      [self = shared_from_this(), cb = std::move(cb)](std::string st, base::Error err) mutable {
        if (err) {
          cb(std::move(err));
          return;
        }
        // final stands for both no-retry and no-rollback. It is false just for the aborted state,
        // where the transaction may still be rolled back and run again.
        auto fail = [&](std::string message, bool final) {
          return self->operationFailed({classifyError(wrapError(ErrIllegalState, std::move(message))), final, final,
                                        false, TransactionErrorReasonTransactionFailed});
        };
        if (st == jsonAtrStateCommitted) {
          cb({});
        } else if (st == jsonAtrStateAborted) {
          cb(fail("transaction already aborted during commit", false));
        } else if (st == jsonAtrStatePending) {
          cb(fail("transaction still pending even with p set during commit", true));
        } else if (st == jsonAtrStateCompleted) {
          cb(fail("transaction already completed during commit", true));
        } else if (st == jsonAtrStateRolledBack) {
          cb(fail("transaction already rolled back during commit", true));
        } else {
          // Also takes an empty state string, since that equals none of the names above.
          cb(fail(fmt::format("illegal transaction state during commit: {}", st), true));
        }
      });
}

// Removes the entry once the commit is through, and goes ahead even when the attempt is out of
// time. Each failure is final and carries the post-commit reason: the transaction itself has
// committed, so neither a retry nor a rollback may follow, and the removal is not repeated.
void transactionAttempt::setATRCompletedLocked(Continuation<base::Error> cb) {
  auto self = shared_from_this();
  auto w = std::make_shared<atrWrite>();
  w->stage = "atrComplete";
  w->proceedInOvertime = true;
  w->before = &TransactionHooks::BeforeATRComplete;
  w->after = &TransactionHooks::AfterATRComplete;
  w->operationID = "setATRCompletedLocked";
  w->build = [this]() -> base::Result<std::vector<SubDocOp>> {
    // The path has no trailing dot and no field name, so the delete takes the whole entry and
    // leaves the others in the document alone.
    return std::vector<SubDocOp>{txnSubdocOp(memd::SubDocOpDelete, flagXattr, "attempts." + id, std::nullopt)};
  };
  w->onError = [this](const classifiedError& cerr) -> atrVerdict {
    classifiedError c = cerr;
    // Once the attempt has expired, that is reported in place of whatever error the removal met.
    if (HasExpired()) {
      c = classifyError(wrapError(ErrAttemptExpired, "completed atr removal failed during overtime"));
    } else if (cerr.Class == TransactionErrorClassFailExpiry) {
      c = classifyError(wrapError(ErrAttemptExpired, "completed atr removal operation expired"));
    }
    return {atrNext::Done, operationFailed({c, true, true, false, TransactionErrorReasonTransactionFailedPostCommit})};
  };
  w->cb = [self, cb = std::move(cb)](base::Error err) mutable { cb(std::move(err)); };
  runAtrWriteLocked(std::move(w));
}

// Marks the entry as aborted and lists the staged documents, as the first step of a rollback.
// There is no DictAdd among the ops, so a repeat just sets the same fields again, and that is what
// lets most failures be retried.
void transactionAttempt::setATRAbortedLocked(Continuation<base::Error> cb) {
  auto self = shared_from_this();
  auto w = std::make_shared<atrWrite>();
  w->stage = "atrAbort";
  w->proceedInOvertime = true;
  w->before = &TransactionHooks::BeforeATRAborted;
  w->after = &TransactionHooks::AfterATRAborted;
  w->operationID = "setatraborted";
  w->buildBeforeExpiryCheck = true;
  w->build = [this]() -> base::Result<std::vector<SubDocOp>> {
    const std::string prefix = "attempts." + id + ".";
    std::vector<SubDocOp> ops;
    ops.push_back(
        txnSubdocOp(memd::SubDocOpDictSet, flagXattr, prefix + "st", jsonText(std::string(jsonAtrStateAborted))));
    ops.push_back(txnSubdocOp(memd::SubDocOpDictSet, flagXattrMacros, prefix + "tsrs", mutationCasMacro));
    return appendAtrMutationLists(prefix, std::move(ops),
                                  [this](TransactionStagedMutationType t) { return atrMutationListLocked(t); });
  };
  w->onError = [this](const classifiedError& cerr) -> atrVerdict {
    auto fail = [this](const classifiedError& c) {
      // Reason none: the reason that started the rollback stays the attempt's.
      return atrVerdict{atrNext::Done, operationFailed({c, true, true, false, TransactionErrorReasonSuccess})};
    };
    // Tested ahead of the class, so an attempt that has run out of time stops here instead of
    // retrying without end.
    if (HasExpired()) return fail(classifyError(wrapError(ErrAttemptExpired, "atr abort failed during overtime")));
    switch (cerr.Class) {
      case TransactionErrorClassFailDocNotFound:
        return fail(retyped(ErrAtrNotFound, cerr));
      case TransactionErrorClassFailPathNotFound:
        return fail(retyped(ErrAtrEntryNotFound, cerr));
      case TransactionErrorClassFailHard:
        return fail(cerr);
      case TransactionErrorClassFailExpiry:
        // An expiry met while HasExpired is still false does not give up the rollback: the attempt
        // is put into overtime and the write is tried once more.
        setExpiryOvertimeAtomic();
        return {atrNext::Retry, {}};
      case TransactionErrorClassFailOutOfSpace:
        return fail(retyped(ErrAtrFull, cerr));
      default:
        return {atrNext::Retry, {}};
    }
  };
  w->cb = [self, cb = std::move(cb)](base::Error err) mutable { cb(std::move(err)); };
  runAtrWriteLocked(std::move(w));
}

// Removes the entry after a rollback. Unlike the removal after a commit it is retried on most
// errors, and a missing document or entry is success: if a first delete was applied but its answer
// was lost, the second try finds no path and the rollback still ends well.
void transactionAttempt::setATRRolledBackLocked(Continuation<base::Error> cb) {
  auto self = shared_from_this();
  auto w = std::make_shared<atrWrite>();
  w->stage = "atrRollbackComplete";
  w->proceedInOvertime = true;
  w->before = &TransactionHooks::BeforeATRRolledBack;
  w->after = &TransactionHooks::AfterATRRolledBack;
  w->operationID = "setatrrollback";
  w->build = [this]() -> base::Result<std::vector<SubDocOp>> {
    return std::vector<SubDocOp>{txnSubdocOp(memd::SubDocOpDelete, flagXattr, "attempts." + id, std::nullopt)};
  };
  w->onError = [this](const classifiedError& cerr) -> atrVerdict {
    auto fail = [this](const classifiedError& c) {
      // The reason is left at none here too, so the failure that caused the rollback remains the
      // one reported for the attempt.
      return atrVerdict{atrNext::Done, operationFailed({c, true, true, false, TransactionErrorReasonSuccess})};
    };
    if (HasExpired())
      return fail(classifyError(wrapError(ErrAttemptExpired, "rolled back atr removal failed during overtime")));
    switch (cerr.Class) {
      case TransactionErrorClassFailDocNotFound:
      case TransactionErrorClassFailPathNotFound:
        return {};  // the document or the entry is gone already
      case TransactionErrorClassFailHard:
        return fail(cerr);
      // An expiry ends the removal here, whereas setATRAbortedLocked goes into overtime and tries
      // again.
      case TransactionErrorClassFailExpiry:
        return fail(classifyError(wrapError(ErrAttemptExpired, "rolled back atr removal operation expired")));
      default:
        return {atrNext::Retry, {}};
    }
  };
  w->cb = [self, cb = std::move(cb)](base::Error err) mutable { cb(std::move(err)); };
  runAtrWriteLocked(std::move(w));
}

}  // namespace quillon
