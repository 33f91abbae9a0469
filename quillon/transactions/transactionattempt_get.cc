// The transactional get: one lookup of the document with its "txn" and "$document" attributes,
// then the visibility decision (the attempt's own staged writes, another attempt's staged write
// resolved through its ATR entry), and the Transaction's forwarder.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/transactions/commonflags.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_forwardcompatibility.h"
#include "quillon/transactions/transactions_txnxattr.h"

namespace quillon {

namespace {

// Flags given to a staged JSON body, which is shown without looking at the user flags in its
// metadata.
constexpr uint32_t getJSONCommonFlags = 0x02000000;

// ForwardCompat is filled only when the stored form converts to a map, and stays at its default
// otherwise.
TransactionMutableItemMeta mutableItemMetaOf(const jsonTxnXattr& x) {
  TransactionMutableItemMeta m;
  m.TransactionID = x.ID.Transaction;
  m.AttemptID = x.ID.Attempt;
  m.OperationID = x.ID.Operation;
  m.ATR = {x.ATR.BucketName, x.ATR.ScopeName, x.ATR.CollectionName, x.ATR.DocID};
  if (auto fc = jsonForwardCompatToForwardCompat(x.ForwardCompat)) m.ForwardCompat = std::move(*fc);
  return m;
}

}  // namespace

// A binary staged body takes precedence and brings its flags from the metadata, with 0 if there is
// none. Otherwise the staged JSON text is used with the fixed JSON flags, and it is empty when the
// document has no transaction metadata.
std::pair<std::string, uint32_t> transactionAttempt::stagedValueOf(const transactionGetDoc& doc) {
  if (doc.StagedBinary) return {*doc.StagedBinary, doc.TxnMeta ? doc.TxnMeta->Aux.UserFlags : 0};
  std::string json = doc.TxnMeta ? doc.TxnMeta->Operation.Staged.bytes : std::string();
  return {std::move(json), getJSONCommonFlags};
}

// Turns a failed read into the error the caller sees. A missing or unretrievable document comes
// back as a plain error and leaves the attempt's state untouched, so the transaction can carry on.
// The other classes go through operationFailed, which does change the state; forceNonFatal then
// decides whether a commit is still possible.
base::Error transactionAttempt::getFetchFailure(const base::Error& err, bool forceNonFatal) {
  ReportResourceUnitsError(err);
  classifiedError cerr = classifyError(err);
  switch (cerr.Class) {
    case TransactionErrorClassFailTransient:
      // Neither retry nor rollback is ruled out for a transient failure, whereas the hard case
      // below rules out both.
      return operationFailed({cerr, false, false, forceNonFatal, TransactionErrorReasonTransactionFailed});
    case TransactionErrorClassFailDocNotFound:
      return wrapError(ErrDocumentNotFound, "doc was not found");
    case TransactionErrorClassFailHard:
      return operationFailed({cerr, true, true, forceNonFatal, TransactionErrorReasonTransactionFailed});
    default:
      // Tested inside the default branch because classifyError has no class of its own for this
      // error.
      if (base::Is(err, ErrDocumentUnretrievable)) return ErrDocumentUnretrievable;
      return operationFailed({cerr, true, false, forceNonFatal, TransactionErrorReasonTransactionFailed});
  }
}

// Checks under the lock that the operation is allowed, then checks expiry, reads through mavRead
// and runs the after-get hook. Every path ends in finish, so the operation is ended and the caller
// is answered once.
void transactionAttempt::Get(TransactionGetOptions opts,
                             Continuation<std::optional<TransactionGetResult>, base::Error> cb) {
  // Copied before the callbacks start, so all steps of one get follow the same setting.
  const bool nonFatal = enableNonFatalGets;
  logger->logInfof(id, "Performing get for {} non fatal enabled: {}",
                   loggableDocKey{opts.Agent != nullptr ? opts.Agent->BucketName() : "", opts.ScopeName,
                                  opts.CollectionName, opts.Key},
                   nonFatal);
  auto held = heldContinuation(std::move(cb));
  beginOpAndLock([self = shared_from_this(), opts = std::move(opts), held, nonFatal](UnlockFn unlock,
                                                                                     EndOpFn endOp) mutable {
    // The lock covers only this check and is released before the read, which may take a network
    // round trip. The operation itself stays registered until endOp runs in finish.
    base::Error refused = self->checkCanPerformOpLocked();
    unlock();
    // endOp comes first, so this get is no longer counted as running when the caller's callback
    // starts the next operation.
    auto finish = [held, endOp](std::optional<TransactionGetResult> res, base::Error err) {
      endOp();
      (*held)(std::move(res), std::move(err));
    };
    if (refused) {
      finish(std::nullopt, std::move(refused));
      return;
    }
    // opts is moved into the callback within the same call, and the order in which arguments are
    // evaluated is not fixed, so the key is copied beforehand.
    const std::string key = opts.Key;
    self->checkExpiredAtomic("get", key, false, [self, opts = std::move(opts), finish,
                                                  nonFatal](std::optional<classifiedError> expired) mutable {
      if (expired) {
        // Expiry ignores the non-fatal setting: the attempt can't commit any more, and the expired
        // reason also sets the has-expired bit in the state word.
        finish(std::nullopt,
               self->operationFailed({*expired, true, false, false, TransactionErrorReasonTransactionExpired}));
        return;
      }
      Agent* agent = opts.Agent;
      self->mavRead(
          agent, opts.OboUser, opts.ScopeName, opts.CollectionName, opts.NoRYOW, opts.Key, "", nonFatal,
          opts.ServerGroup,
          [self, opts, finish, nonFatal](std::optional<transactionGetDoc> doc, base::Error err) mutable {
            if (err) {
              finish(std::nullopt, std::move(err));
              return;
            }
            // Shared because the hook's callback may be copied, and the body should be moved into
            // the result and not copied along with it.
            auto shown = std::make_shared<transactionGetDoc>(std::move(*doc));
            self->hooks->AfterGetComplete(opts.Key, [self, opts, finish, nonFatal, shown](base::Error hookErr) {
              if (hookErr) {
                finish(std::nullopt, self->operationFailed({classifyError(hookErr), true, true, nonFatal,
                                                            TransactionErrorReasonTransactionFailed}));
                return;
              }
              TransactionGetResult res;
              res.agent = opts.Agent;
              res.oboUser = opts.OboUser;
              res.scopeName = opts.ScopeName;
              res.collectionName = opts.CollectionName;
              res.key = opts.Key;
              res.Value = std::move(shown->Body);
              res.Cas = shown->Cas;
              res.Flags = shown->Flags;
              // Metadata is present only if the visibility decision left it on the document, as
              // with another attempt's committed write. For the attempt's own staged writes it has
              // been dropped.
              if (shown->TxnMeta) res.Meta = mutableItemMetaOf(*shown->TxnMeta);
              finish(std::move(res), {});
            });
          });
    });
  });
}

// One fetch followed by one visibility decision. performMavLogic may call back into this method
// with the attempt whose ATR entry was missing, which is how a second read knows what has already
// been looked up.
void transactionAttempt::mavRead(Agent* agent, std::string oboUser, std::string scopeName, std::string collectionName,
                                 bool disableRYOW, std::string key, std::string resolvingATREntry, bool forceNonFatal,
                                 std::string serverGroup, GetDocCallback cb) {
  auto held = heldContinuation(std::move(cb));
  // The read asks for no fallback outside the server group, and the empty deadline makes
  // fetchDocWithMeta work out its own.
  fetchDocWithMeta(agent, oboUser, scopeName, collectionName, forceNonFatal, key, {serverGroup, false}, {},
                   [self = shared_from_this(), agent, oboUser, scopeName, collectionName, disableRYOW, key,
                    resolvingATREntry, forceNonFatal, serverGroup, held](std::optional<transactionGetDoc> doc,
                                                                         base::Error err) mutable {
                     if (err) {
                       (*held)(std::nullopt, std::move(err));
                       return;
                     }
                     self->performMavLogic(agent, std::move(oboUser), std::move(scopeName), std::move(collectionName),
                                           disableRYOW, std::move(key), std::move(resolvingATREntry), forceNonFatal,
                                           std::move(serverGroup), std::move(*doc),
                                           [held](std::optional<transactionGetDoc> shown, base::Error e) {
                                             (*held)(std::move(shown), std::move(e));
                                           });
                   });
}

// Decides which version of the document to show. The checks go from cheap to costly: no metadata,
// the attempt's own staged write, an attempt already looked up, and last the other attempt's ATR
// entry. The order matters, since an own write must never be resolved through the ATR.
void transactionAttempt::performMavLogic(Agent* agent, std::string oboUser, std::string scopeName,
                                         std::string collectionName, bool disableRYOW, std::string key,
                                         std::string resolvingATREntry, bool forceNonFatal, std::string serverGroup,
                                         transactionGetDoc doc, GetDocCallback cb) {
  // Without its metadata an own staged write looks like a plain document: a staged replace shows
  // the old body, and a tombstone carrying a staged insert is reported as not found.
  if (disableRYOW && doc.TxnMeta && doc.TxnMeta->ID.Attempt == id) {
    logger->logInfof(id, "Disable RYOW set and tnx meta is not nil, resetting meta to nil");
    doc.TxnMeta.reset();
    doc.StagedBinary.reset();
  }
  auto unexpectedType = [this, forceNonFatal] {
    return operationFailed({classifyError(wrapError(ErrIllegalState, "unexpected staged mutation type")), false, false,
                            forceNonFatal, TransactionErrorReasonTransactionFailed});
  };
  // The staged value as the document to show; keepMeta for another attempt's committed write.
  auto showStaged = [this](transactionGetDoc& d, bool keepMeta) {
    const std::string& type = d.TxnMeta->Operation.Type;
    if (type == txnOpTypeInsert) {
      logger->logInfof(id, "Doc already in txn as insert, using staged value");
    } else {
      logger->logInfof(id, "Doc already in txn as replace, using staged value");
    }
    // Has to run before the moves below, which empty the metadata and the binary value it reads
    // from.
    auto [value, flags] = stagedValueOf(d);
    transactionGetDoc shown;
    shown.Body = std::move(value);
    shown.Flags = flags;
    // The CAS is the one of the document as stored, including its staged write, so a later write
    // can be checked against exactly this version.
    shown.Cas = d.Cas;
    shown.DocMeta = d.DocMeta;
    if (keepMeta) {
      shown.TxnMeta = std::move(d.TxnMeta);
      shown.StagedBinary = std::move(d.StagedBinary);
    }
    return shown;
  };

  // Tombstones arrive here because the lookup asks for deleted documents too. Without metadata
  // there is no staged insert behind them, so the document does not exist.
  if (!doc.TxnMeta) {
    if (doc.Deleted) {
      cb(std::nullopt, wrapError(ErrDocumentNotFound, "doc was a tombstone"));
      return;
    }
    logger->logInfof(id, "Txn meta is nil, returning result");
    cb(std::move(doc), {});
    return;
  }
  // Copied because the document is moved away further down while the callbacks still need both
  // values.
  const std::string metaAttempt = doc.TxnMeta->ID.Attempt;
  const std::string type = doc.TxnMeta->Operation.Type;
  // The attempt reads its own writes: the staged value stands in for the body, and a staged remove
  // makes the document not found although it is still stored.
  if (metaAttempt == id) {
    if (type == txnOpTypeInsert || type == txnOpTypeReplace) {
      cb(showStaged(doc, false), {});
    } else if (type == txnOpTypeRemove) {
      cb(std::nullopt, wrapError(ErrDocumentNotFound, "doc was a staged remove"));
    } else {
      cb(std::nullopt, unexpectedType());
    }
    return;
  }
  // True only on a second read. Say the first read found attempt A and no ATR entry for it: if the
  // document still carries A, its staged write is ignored and the stored body is shown. If it now
  // carries B, the code goes on and looks up B's entry.
  if (metaAttempt == resolvingATREntry) {
    if (doc.Deleted) {
      cb(std::nullopt, wrapError(ErrDocumentNotFound, "doc was a staged tombstone during resolution"));
      return;
    }
    logger->logInfof(id, "Completed ATR resolution");
    doc.TxnMeta.reset();
    doc.StagedBinary.reset();
    cb(std::move(doc), {});
    return;
  }

  const std::string bucket = agent != nullptr ? agent->BucketName() : "";
  std::optional<TransactionForwardCompatibilityMap> fc = jsonForwardCompatToForwardCompat(doc.TxnMeta->ForwardCompat);
  auto held = heldContinuation(std::move(cb));
  // The document must survive two forward-compatibility checks and the ATR lookup, so the
  // callbacks share one copy.
  auto fetched = std::make_shared<transactionGetDoc>(std::move(doc));
  // The document's metadata is checked before its ATR reference is used, so a document this client
  // may not interpret stops the read here.
  checkForwardCompatability(
      forwardCompatStage::Gets, fc ? &*fc : nullptr, forceNonFatal, bucket, scopeName, collectionName, key,
      [self = shared_from_this(), agent, oboUser, scopeName, collectionName, disableRYOW, key, forceNonFatal,
       serverGroup, bucket, held, fetched, metaAttempt, type, unexpectedType, showStaged](base::Error fcErr) mutable {
        if (fcErr) {
          (*held)(std::nullopt, std::move(fcErr));
          return;
        }
        const jsonTxnXattrATR atr = fetched->TxnMeta->ATR;
        self->getTxnState(
            atr.BucketName, atr.ScopeName, atr.CollectionName, atr.DocID, metaAttempt,
            [self, agent, oboUser, scopeName, collectionName, disableRYOW, key, forceNonFatal, serverGroup, bucket,
             held, fetched, metaAttempt, type, unexpectedType,
             showStaged](std::optional<jsonAtrAttempt> entry, TransactionClock::time_point,
                        std::optional<classifiedError> cerr) mutable {
              // The other attempt's state is unknown, so neither version can be chosen. Retry and
              // rollback stay open, and forceNonFatal decides about the commit.
              if (cerr) {
                (*held)(std::nullopt, self->operationFailed({*cerr, false, false, forceNonFatal,
                                                             TransactionErrorReasonTransactionFailed}));
                return;
              }
              // An entry can vanish when the other attempt finishes and is cleaned up after this
              // document was fetched, which makes the fetched copy out of date. Reading again with
              // metaAttempt shows either the finished document or the same leftover staged write.
              if (!entry) {
                self->logger->logInfof(self->id, "ATR entry missing, rerunning mav read");
                self->mavRead(agent, oboUser, scopeName, collectionName, disableRYOW, key, metaAttempt, forceNonFatal,
                              serverGroup, [held](std::optional<transactionGetDoc> d, base::Error e) {
                                (*held)(std::move(d), std::move(e));
                              });
                return;
              }
              // The entry carries its own requirements, separate from the document's, so it is
              // checked at its own stage before its state is trusted to decide anything.
              std::optional<TransactionForwardCompatibilityMap> entryFc =
                  jsonForwardCompatToForwardCompat(entry->ForwardCompat);
              const std::string st = entry->State;
              self->checkForwardCompatability(
                  forwardCompatStage::GetsReadingATR, entryFc ? &*entryFc : nullptr, forceNonFatal, bucket, scopeName,
                  collectionName, key,
                  [held, fetched, st, type, unexpectedType, showStaged](base::Error fcErr2) mutable {
                    if (fcErr2) {
                      (*held)(std::nullopt, std::move(fcErr2));
                      return;
                    }
                    // Once the entry says committed, the staged value counts, even if the document
                    // itself has not been updated yet. This keeps a reader from seeing part of a
                    // committed transaction in its old form.
                    if (st == jsonAtrStateCommitted || st == jsonAtrStateCompleted) {
                      if (type == txnOpTypeInsert || type == txnOpTypeReplace) {
                        (*held)(showStaged(*fetched, true), {});
                      } else if (type == txnOpTypeRemove) {
                        (*held)(std::nullopt, wrapError(ErrDocumentNotFound, "doc was a staged remove"));
                      } else {
                        (*held)(std::nullopt, unexpectedType());
                      }
                      return;
                    }
                    // In any other state the staged write is not visible. An existing document
                    // shows its stored body, and a tombstone that only carries a staged insert is
                    // not found.
                    if (fetched->Deleted) {
                      (*held)(std::nullopt, wrapError(ErrDocumentNotFound, "doc was a tombstone"));
                      return;
                    }
                    (*held)(std::move(*fetched), {});
                  });
            });
      });
}

// Fetches body, metadata and transaction data in a single lookup, so they all belong to the same
// version of the document. With rawTransient set, a transient failure is handed back as it came
// and leaves the attempt's state alone.
void transactionAttempt::fetchDocWithMeta(Agent* agent, std::string oboUser, std::string scopeName,
                                          std::string collectionName, bool forceNonFatal, std::string key,
                                          transactionFetchReplicaOptions replica, TransactionClock::time_point deadline,
                                          GetDocCallback cb, bool rawTransient) {
  auto held = heldContinuation(std::move(cb));
  auto fail = [self = shared_from_this(), held, forceNonFatal, rawTransient](const base::Error& err) {
    if (rawTransient && classifyError(err).Class == TransactionErrorClassFailTransient) {
      // getFetchFailure reports the units itself, so the path around it has to do so here.
      self->ReportResourceUnitsError(err);
      (*held)(std::nullopt, err);
      return;
    }
    (*held)(std::nullopt, self->getFetchFailure(err, forceNonFatal));
  };
  hooks->BeforeDocGet(key, [self = shared_from_this(), agent, oboUser = std::move(oboUser),
                            scopeName = std::move(scopeName), collectionName = std::move(collectionName), key,
                            replica = std::move(replica), deadline, held, fail](base::Error hookErr) mutable {
    if (hookErr) {
      fail(hookErr);
      return;
    }
    if (agent == nullptr) {
      fail(wrapError(ErrInvalidArgument, "no agent for the document's bucket"));
      return;
    }
    // An empty deadline means that the caller set none. The default is worked out after the hook
    // has run, so time spent in the hook doesn't shorten it.
    if (deadline == TransactionClock::time_point{})
      deadline = transactionsMutationTimeouts(self->keyValueTimeout, TransactionDurabilityLevelNone).deadline;
    // Whether binary attributes are supported decides between three and four paths. The answer is
    // carried into onResult so that request and reply are read by the same layout.
    base::Error capErr = self->supportsBucketCap(
        agent, BucketCapabilityBinaryXattr, "get",
        [self, agent, oboUser, scopeName, collectionName, key, replica, deadline, held, fail](
            bool binaryXattr, base::Error waitErr) mutable {
          if (waitErr) {
            fail(waitErr);
            return;
          }
          LookupInOptions opts;
          opts.Key = memd::Bytes::Copy(key);
          // A staged insert lives on a tombstone, so without this flag it would be answered as a
          // missing document.
          opts.Flags = memd::SubdocDocFlagAccessDeleted;
          // onResult reads the answers by position: 0 is the document's own metadata, 1 the
          // transaction metadata, 2 the body and 3, if asked for, the binary staged value. A
          // change of order here must be made there as well.
          opts.Ops = {SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(documentXattrPath), {}},
                      SubDocOp{memd::SubDocOpGet, memd::SubdocFlagXattrPath, std::string(txnXattrPath), {}},
                      SubDocOp{memd::SubDocOpGetDoc, memd::SubdocFlagNone, "", {}}};
          if (binaryXattr)
            opts.Ops.push_back(SubDocOp{memd::SubDocOpGet,
                                        static_cast<SubdocFlag>(memd::SubdocFlagXattrPath | memd::SubdocFlagBinaryXattr),
                                        std::string(txnXattrBinPath),
                                        {}});
          opts.Common.ScopeName = scopeName;
          opts.Common.CollectionName = collectionName;
          opts.Common.Deadline = deadline;
          opts.Common.User = oboUser;

          auto onResult = [self, binaryXattr, held, fail](const LookupInResult* res, const base::Error& err) {
            if (err) {
              fail(err);
              return;
            }
            self->ReportResourceUnits(res->Internal.ResourceUnits);
            // Checked before any indexing, as the code below reads Ops[3] whenever binaryXattr is
            // set.
            const size_t want = binaryXattr ? 4 : 3;
            if (res->Ops.size() != want) {
              fail(base::Error::New("document read answered a wrong number of paths"));
              return;
            }
            // The document's metadata is required, so an error on this path fails the read. Errors
            // on the other paths count as absent values.
            if (res->Ops[0].Err) {
              fail(res->Ops[0].Err);
              return;
            }
            base::Result<transactionDocMeta> docMeta = decodeTransactionDocMeta(res->Ops[0].Value.view());
            if (!docMeta) {
              fail(docMeta.error());
              return;
            }
            transactionGetDoc doc;
            doc.DocMeta = std::move(*docMeta);
            // Without this path TxnMeta stays empty, which performMavLogic takes to mean that no
            // transaction has staged anything on the document.
            if (!res->Ops[1].Err) {
              base::Result<jsonTxnXattr> txn = decodeTxnXattr(res->Ops[1].Value.view());
              if (!txn) {
                fail(txn.error());
                return;
              }
              doc.TxnMeta = std::move(*txn);
            }
            // The body's own flags: "aux"."uf" belongs to the staged value, which the visibility
            // decision gives its flags itself.
            doc.Flags = doc.DocMeta.Flags;
            // A tombstone has no body, so an error on this path leaves Body empty and the read
            // goes on.
            if (!res->Ops[2].Err) doc.Body = std::string(res->Ops[2].Value.view());
            // A binary value is kept only together with its metadata, which supplies its type and
            // flags.
            if (binaryXattr && !res->Ops[3].Err && doc.TxnMeta)
              doc.StagedBinary = std::string(res->Ops[3].Value.view());
            doc.Cas = res->Cas;
            doc.Deleted = res->Internal.IsDeleted;
            (*held)(std::move(doc), {});
          };

          self->lookupInCopy(agent, std::move(replica), std::move(opts), onResult);
        });
    // An error may come back directly instead of through waitErr, and the caller's callback must
    // hear of it too.
    if (capErr) fail(capErr);
  });
}

// Without a server group this is an ordinary lookup. With one it reads any copy within the group,
// and withFallback decides whether copies elsewhere may answer when the group has none. Failures
// to send are passed to cb as well, so callers handle errors in one place.
void transactionAttempt::lookupInCopy(Agent* agent, transactionFetchReplicaOptions replica, LookupInOptions opts,
                                      LookupInCallback cb) {
  if (replica.serverGroup.empty()) {
    OpResult sent = agent->LookupIn(std::move(opts), cb);
    if (!sent) cb(nullptr, sent.error());
    return;
  }
  base::Error capErr = supportsBucketCap(
      agent, BucketCapabilitySubdocAccessDeleted, "get",
      [agent, opts = std::move(opts), replica, cb](bool accessDeleted, base::Error waitErr) mutable {
        if (waitErr) {
          cb(nullptr, waitErr);
          return;
        }
        // If reading deleted documents isn't supported, the flag is dropped and the lookup still
        // goes out, but it then can't return tombstones.
        if (!accessDeleted) opts.Flags = memd::SubdocDocFlagNone;
        // Copied after the flag has been settled and before opts is moved into the request, so a
        // second lookup asks for exactly the same.
        auto fallback = std::make_shared<LookupInOptions>(opts);
        OpResult sent = agent->Internal().LookupInAnyReplica(
            replica.serverGroup, std::move(opts),
            [agent, replica, cb, fallback](const LookupInResult* res, const base::Error& err) {
              // Any success, and any error except a group without replicas, is final and goes to
              // the caller unchanged.
              if (!err || !base::Is(err, errNoReplicasInServerGroup)) {
                cb(res, err);
                return;
              }
              if (!replica.withFallback) {
                cb(nullptr, errDocumentUnretrievable);
                return;
              }
              // An empty group lifts the restriction. cb is passed directly, so the second answer
              // is final and there is no third try.
              OpResult again = agent->Internal().LookupInAnyReplica("", std::move(*fallback), cb);
              if (!again) cb(nullptr, again.error());
            });
        if (!sent) cb(nullptr, sent.error());
      });
  if (capErr) cb(nullptr, capErr);
}

// Without a current attempt the error is returned and cb never runs. Otherwise the return value is
// empty and the outcome, good or bad, arrives through cb. The callback holds the attempt, which
// keeps it alive until then.
base::Error Transaction::Get(TransactionGetOptions opts, TransactionGetCallback cb) {
  std::shared_ptr<transactionAttempt> a = CurrentAttempt();
  if (!a) return ErrNoAttempt;
  a->Get(std::move(opts), [a, cb = std::move(cb)](std::optional<TransactionGetResult> res, base::Error err) mutable {
    if (!err) {
      cb(std::move(res), {});
      return;
    }
    a->logger->logInfof(a->id, "Get failed {}", err.Message());
    // This asks the attempt and not the error, so a plain not-found error on a healthy attempt
    // goes straight to the caller, who can continue or roll back.
    if (a->ShouldRollback()) {
      cb(std::nullopt, std::move(err));
      return;
    }
    auto held = std::make_shared<TransactionGetCallback>(std::move(cb));
    // With rollback ruled out, cleanup is left to a request, and the caller hears of the failure
    // only after that request has been dealt with.
    a->ensureCleanUpRequest([held, err]() { (*held)(std::nullopt, err); });
  });
  return {};
}

}  // namespace quillon
