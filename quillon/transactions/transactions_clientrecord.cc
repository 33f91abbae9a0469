// The client record of a lost-cleanup location: read with the share, create, update, unregister.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "quillon/agent/agent.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"
#include "quillon/ops/crud_subdoc.h"
#include "quillon/transactions/hlcs.h"
#include "quillon/transactions/transactionattempt.h"
#include "quillon/transactions/transactions_lostcleanup.h"
#include "quillon/transactions/transactions_subdoc.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Gone clients one update deletes; the rest go in later passes.
constexpr size_t maxExpiredClientDeletes = 12;
// A member counts as gone this long after the writer's cleanup window.
constexpr base::Duration clientExpiryMargin = 20s;
// An unregister attempt waits this long before the next one, and a retry that could not start
// before the deadline is not scheduled at all.
constexpr base::Duration unregisterRetryWait = 10ms;

// Moves a callback into shared storage so that an asynchronous lambda and the code handling a call
// that failed to start can both reach it. Nothing here guards against a second call, so each path
// must answer once and then return.
template <class... Args>
std::shared_ptr<Continuation<Args...>> shareRecordContinuation(Continuation<Args...> cb) {
  return std::make_shared<Continuation<Args...>>(std::move(cb));
}

// Compares the class that classifyError assigns, not the error itself, so different errors of one
// class are handled alike.
bool classIs(const base::Error& err, std::initializer_list<TransactionErrorClass> classes) {
  const TransactionErrorClass c = classifyError(err).Class;
  return std::find(classes.begin(), classes.end(), c) != classes.end();
}

// A missing record and a missing member mean the same to unregistering: there is nothing left to
// remove.
bool isNotFound(const base::Error& err) {
  return base::Is(err, ErrDocumentNotFound) || base::Is(err, ErrPathNotFound);
}

// Whether the bucket supports binary bodies with extended attributes, once the agent has its first
// configuration; cb gets the wait's error, or the error of starting it.
void agentSupportsBinaryXattr(Agent* agent, std::string operationID, std::chrono::steady_clock::time_point deadline,
                              Continuation<bool, base::Error> cb) {
  auto held = shareRecordContinuation(std::move(cb));
  // No key-value timeout: wait as long as a configuration may reasonably take.
  if (deadline == std::chrono::steady_clock::time_point{}) deadline = std::chrono::steady_clock::now() + 24h;
  base::Result<std::shared_ptr<PendingOp>> op = agent->Internal().BlockUntilFirstConfig(
      deadline, std::move(operationID), [held](std::shared_ptr<const kvMuxState> st, base::Error err) {
        // A wait that ends without an error but also without a configuration is reported as
        // ErrShutdown, so cb never gets a plain "unsupported" for an answer that was not obtained.
        if (err || !st) {
          (*held)(false, err ? err : ErrShutdown);
          return;
        }
        (*held)(st->HasBucketCapabilityStatus(BucketCapabilityBinaryXattr, CapabilityStatusSupported), {});
      });
  // Covers a wait that could not be started; one that did start answers through the lambda above.
  if (!op) (*held)(false, op.error());
}

}  // namespace

// The result has whole-second precision, because the HLC is first reduced to seconds: 1700000000
// becomes 1700000000000. A clock that cannot be parsed is returned as an error.
base::Result<int64_t> hlcToMilliseconds(const jsonHLC& hlc) {
  base::Result<int64_t> secs = parseHLCToSeconds(hlc);
  if (!secs) return std::unexpected(secs.error());
  // Checked before multiplying, since signed overflow is undefined. The largest accepted value is
  // 9223372036854775 seconds.
  if (*secs > std::numeric_limits<int64_t>::max() / 1000 || *secs < std::numeric_limits<int64_t>::min() / 1000)
    return std::unexpected(base::Error::New("HLC time out of range"));
  return *secs * 1000;
}

// Works out, without any I/O, which clients are live and which ATRs fall to this one. Clients do
// not negotiate: those that read the same members, clock and numAtrs sort the live ids alike and
// so reach matching, non-overlapping shares.
base::Result<TransactionClientRecordDetails> parseClientRecords(const jsonClientRecords& records,
                                                                std::string_view uuid, int64_t nowMS, int numAtrs,
                                                                base::Duration cleanupWindow) {
  TransactionClientRecordDetails d;
  std::vector<std::string> live;
  bool present = false;
  for (const auto& [id, member] : records.Clients) {
    // This client counts as live whatever its stored heartbeat says, so a long pause cannot make
    // it list itself for deletion. Its own heartbeat is not even parsed.
    if (id == uuid) {
      present = true;
      live.push_back(id);
      continue;
    }
    // One unreadable heartbeat of another client fails the whole parse, because leaving that
    // member out would shift the indexes of the others.
    base::Result<uint64_t> heartbeat = parseCASToMilliseconds(member.HeartbeatMS);
    if (!heartbeat) return std::unexpected(heartbeat.error());
    // Peer values: compare in a wider type so no difference overflows.
    const __int128 age = static_cast<__int128>(nowMS) - static_cast<__int128>(*heartbeat);
    // The limit is the one each member stored for itself, and reaching it counts as gone: with
    // 80000, an age of 79999 is live and 80000 is expired. A heartbeat slightly ahead of nowMS,
    // which is cut to whole seconds, gives a negative age and stays live under a positive limit.
    if (age < member.ExpiresMS) {
      live.push_back(id);
    } else {
      d.ExpiredClientIDs.push_back(id);
    }
  }
  // On a first pass the record does not list this client yet, but it takes its share at once. This
  // also keeps live from being empty, which the stride of the ATR loop below depends on.
  if (!present) live.emplace_back(uuid);
  // The position in this order decides the share, so it must not depend on how the map happens to
  // iterate.
  std::sort(live.begin(), live.end());
  d.NumActiveClients = static_cast<int>(live.size());
  // The search cannot miss: uuid was added either in the loop or just after it.
  d.IndexOfThisClient = static_cast<int>(std::find(live.begin(), live.end(), uuid) - live.begin());

  if (records.Override) {
    d.OverrideEnabled = records.Override->Enabled;
    d.OverrideExpiresCas = records.Override->Expires;
    // The expiry is compared in nanoseconds, so nowMS is scaled by 1,000,000: 5000 ms is compared
    // as 5000000000. The wide type keeps that product from overflowing, and an expiry equal to now
    // is no longer active.
    d.OverrideActive = d.OverrideEnabled && static_cast<__int128>(d.OverrideExpiresCas) >
                                                static_cast<__int128>(nowMS) * 1'000'000;
  }

  const auto& table = transactionAtrIDList();
  // A negative numAtrs gives no ATRs, and one larger than the id table stops at its end, so the
  // indexing below stays in bounds.
  const size_t limit = static_cast<size_t>(std::clamp<int>(numAtrs, 0, static_cast<int>(table.size())));
  // Deals the ATRs out in turn. With 3 live clients, index 1 and a limit of 8, this client takes
  // positions 1, 4 and 7. An index at or past the limit leaves it with none.
  for (size_t i = static_cast<size_t>(d.IndexOfThisClient); i < limit; i += live.size())
    d.AtrsHandledByClient.push_back(table[i]);

  const int64_t windowMS = std::chrono::duration_cast<std::chrono::milliseconds>(cleanupWindow).count();
  if (d.AtrsHandledByClient.empty()) {
    // Nothing to divide by: the pass then waits one window instead of spinning.
    d.CheckAtrEveryNMillis = static_cast<int>(std::clamp<int64_t>(windowMS, 1, std::numeric_limits<int>::max()));
  } else {
    // Spreads the checks so that one round over the share takes about one window: 60000 ms over 3
    // ATRs gives 20000 ms each. The lower bound of 1 prevents a zero delay when there are more
    // ATRs than milliseconds.
    const int64_t each = windowMS / static_cast<int64_t>(d.AtrsHandledByClient.size());
    d.CheckAtrEveryNMillis = static_cast<int>(std::clamp<int64_t>(each, 1, std::numeric_limits<int>::max()));
  }
  d.NumExpiredClients = static_cast<int>(d.ExpiredClientIDs.size());
  // Counts the expired members as read, including those that the following update leaves for a
  // later pass.
  d.NumExistingClients = d.NumActiveClients + d.NumExpiredClients;
  d.ClientUUID = std::string(uuid);
  return d;
}

// Runs one pass over the client record: read it, create it and start again if it is missing,
// compute this client's share, then write its heartbeat. cb gets the details only once that write
// has succeeded, or directly when an override is active. this and agent are captured as plain
// pointers and must outlive the pending calls.
void stdLostTransactionCleaner::ProcessClient(Agent* agent, const std::string& oboUser, const std::string& collection,
                                              const std::string& scope, const std::string& clientUUID,
                                              ClientRecordCallback cb) {
  LogExf(LogSched, 0, "Processing client {} for {}.{}.{}", clientUUID, agent->BucketName(), scope, collection);
  auto held = shareRecordContinuation(std::move(cb));
  clientRecordHooks->BeforeGetRecord([this, agent, oboUser, collection, scope, clientUUID, held](base::Error err) {
    // Hook errors of these two classes do not stop the pass; the read goes ahead. Any other hook
    // error ends it.
    if (err && !classIs(err, {TransactionErrorClassFailDocAlreadyExists, TransactionErrorClassFailCasMismatch})) {
      (*held)(std::nullopt, err);
      return;
    }
    LookupInOptions opts;
    opts.Key = memd::Bytes::Copy(clientRecordKey);
    // Members and clock come from one lookup, so ages are measured against the server's time and
    // not this machine's. The order matters: the results are read below as index 0 for the records
    // and 1 for the clock.
    opts.Ops = {txnSubdocOp(memd::SubDocOpGet, memd::SubdocFlagXattrPath, "records", std::nullopt),
                txnSubdocOp(memd::SubDocOpGet, memd::SubdocFlagXattrPath, "$vbucket.HLC", std::nullopt)};
    opts.Common.ScopeName = scope;
    opts.Common.CollectionName = collection;
    opts.Common.Deadline = kvDeadline();
    opts.Common.User = oboUser;
    OpResult sent = agent->LookupIn(std::move(opts), [this, agent, oboUser, collection, scope, clientUUID, held](
                                                         const LookupInResult* res, const base::Error& readErr) {
      if (readErr) {
        updateResourceUnitsError(readErr);
        // A missing document is the one read failure that leads on to creation; the others end the
        // pass.
        if (!classIs(readErr, {TransactionErrorClassFailDocNotFound})) {
          (*held)(std::nullopt, readErr);
          return;
        }
        createClientRecord(agent, oboUser, collection, scope,
                           [this, agent, oboUser, collection, scope, clientUUID, held](base::Error createErr) {
                             if (createErr) {
                               LogExf(LogDebug, 0, "{} failed to create client record: {}", clientUUID,
                                      createErr.Message());
                               (*held)(std::nullopt, createErr);
                               return;
                             }
                             // Starts over with a fresh read instead of assuming an empty record,
                             // since another client may have created it and already be listed. The
                             // callback moves into the new pass, so held must not be called after
                             // this.
                             ProcessClient(agent, oboUser, collection, scope, clientUUID, std::move(*held));
                           });
        return;
      }
      updateResourceUnits(res->Internal.ResourceUnits);
      // Captures by reference, which is fine because it is used only while this callback is still
      // running.
      auto fail = [&](const char* line, const base::Error& e) {
        LogExf(LogDebug, 0, fmt::runtime(line), clientUUID, e.Message());
        (*held)(std::nullopt, e);
      };
      if (res->Ops.size() != 2) {
        fail("Failed to get records from client record for {}: {}",
             base::Error::New("client record read answered a wrong number of paths"));
        return;
      }
      // A lookup that succeeds as a whole can still carry an error for a single path, so both are
      // checked before their values are parsed.
      if (res->Ops[0].Err) return fail("Failed to get records from client record for {}: {}", res->Ops[0].Err);
      if (res->Ops[1].Err) return fail("Failed to get hlc from client record for {}: {}", res->Ops[1].Err);
      jsonClientRecords records;
      if (base::Result<void> r = base::Unmarshal(res->Ops[0].Value.view(), records); !r)
        return fail("Failed to unmarshal records from client record for {}: {}", r.error());
      jsonHLC hlc;
      if (base::Result<void> r = base::Unmarshal(res->Ops[1].Value.view(), hlc); !r)
        return fail("Failed to unmarshal hlc from client record for {}: {}", r.error());
      base::Result<int64_t> nowMS = hlcToMilliseconds(hlc);
      if (!nowMS) return fail("Failed to parse hlc from client record for {}: {}", nowMS.error());
      base::Result<TransactionClientRecordDetails> details =
          parseClientRecords(records, clientUUID, *nowMS, numAtrs, cleanupWindow);
      if (!details) return fail("Failed to parse records from client record for {}: {}", details.error());
      // With an active override the record is left alone: no heartbeat is written and no gone
      // client is deleted. The caller sees OverrideActive in the details.
      if (details->OverrideActive) {
        (*held)(std::move(*details), {});
        return;
      }
      // The details must survive until the write completes, so the completion lambda shares
      // ownership of them. They describe the record as it was read, before this pass's own update.
      auto kept = std::make_shared<TransactionClientRecordDetails>(*details);
      processClientRecord(agent, oboUser, collection, scope, clientUUID, *kept,
                          [clientUUID, kept, held](base::Error updateErr) {
                            if (updateErr) {
                              LogExf(LogDebug, 0, "{} failed to process client record {}: {}", clientUUID,
                                     clientUUID, updateErr.Message());
                              (*held)(std::nullopt, updateErr);
                              return;
                            }
                            (*held)(std::move(*kept), {});
                          });
    });
    if (!sent) (*held)(std::nullopt, sent.error());
  });
}

// Creates the record with an empty client map. Losing the race to another client counts as
// success, because the caller reads the record again anyway.
void stdLostTransactionCleaner::createClientRecord(Agent* agent, const std::string& oboUser,
                                                   const std::string& collection, const std::string& scope,
                                                   ErrorCallback cb) {
  LogExf(LogDebug, 0, "{} creating client record in {}.{}.{}", uuid, agent->BucketName(), scope, collection);
  auto held = shareRecordContinuation(std::move(cb));
  clientRecordHooks->BeforeCreateRecord([this, agent, oboUser, collection, scope, held](base::Error err) {
    // A not-found error from the hook matches the state this method is here to change, so creation
    // continues.
    if (err && !classIs(err, {TransactionErrorClassFailDocNotFound})) {
      (*held)(err);
      return;
    }
    // The capability has to be known before the write is built, because the user flags depend on
    // it.
    agentSupportsBinaryXattr(
        agent, "createClientRecord", kvDeadline(),
        [this, agent, oboUser, collection, scope, held](bool binaryXattr, base::Error capErr) {
          if (capErr) {
            (*held)(capErr);
            return;
          }
          MutateInOptions opts;
          opts.Key = memd::Bytes::Copy(clientRecordKey);
          // Makes the write fail if the document already exists, so a record that already holds
          // other clients is not replaced by an empty one.
          opts.Flags = memd::SubdocDocFlagAddDoc;
          opts.Ops = {txnSubdocOp(memd::SubDocOpDictAdd, memd::SubdocFlagXattrPath, "records.clients", "{}"),
                      txnSubdocOp(memd::SubDocOpSetDoc, memd::SubdocFlagNone, "", std::string(1, '\0'))};
          opts.Common.ScopeName = scope;
          opts.Common.CollectionName = collection;
          opts.Common.Deadline = kvDeadline();
          opts.Common.User = oboUser;
          // The body is one byte that is not JSON: say so where the server can keep it.
          opts.userFlags = binaryXattr ? 0x03000000 : 0;
          OpResult sent = agent->MutateIn(std::move(opts), [this, held](const MutateInResult* res,
                                                                        const base::Error& writeErr) {
            // res is read only on success; a failed write passes its error to
            // updateResourceUnitsError instead.
            if (writeErr) {
              updateResourceUnitsError(writeErr);
              // Another client created it first.
              if (classIs(writeErr, {TransactionErrorClassFailDocAlreadyExists, TransactionErrorClassFailCasMismatch}))
                (*held)({});
              else
                (*held)(writeErr);
              return;
            }
            updateResourceUnits(res->Internal.ResourceUnits);
            (*held)({});
          });
          if (!sent) (*held)(sent.error());
        });
  });
}

// Announces this client as alive and clears out gone ones in a single mutation. details is read
// only before this method returns, while the operations are built; the asynchronous part works
// from sharedOps.
void stdLostTransactionCleaner::processClientRecord(Agent* agent, const std::string& oboUser,
                                                    const std::string& collection, const std::string& scope,
                                                    const std::string& clientUUID,
                                                    const TransactionClientRecordDetails& details, ErrorCallback cb) {
  LogExf(LogSched, 0, "{} processing client record {} for {}.{}.{}", uuid, clientUUID, agent->BucketName(), scope,
         collection);
  // Prefix for this client's own fields: for a client "abc", the heartbeat path becomes
  // "records.clients.abc.heartbeat_ms".
  const std::string p = "records.clients." + clientUUID + ".";
  // This is the limit other clients apply to this heartbeat in parseClientRecords. A window of 60
  // s is stored as 80000, so a pass that runs up to 20 s late does not lose its place.
  const int64_t expiresMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(cleanupWindow + clientExpiryMargin).count();
  // The heartbeat goes first because its flags create the missing member object that the next two
  // fields are set in. Its value is a macro the server replaces with the CAS of this very
  // mutation, so heartbeats follow server time.
  std::vector<SubDocOp> ops = {
      txnSubdocOp(memd::SubDocOpDictSet, txnFlagXattrMkdirMacros, p + "heartbeat_ms", "\"${Mutation.CAS}\""),
      txnSubdocOp(memd::SubDocOpDictSet, memd::SubdocFlagXattrPath, p + "expires_ms", std::to_string(expiresMS)),
      txnSubdocOp(memd::SubDocOpDictSet, memd::SubdocFlagXattrPath, p + "num_atrs", std::to_string(numAtrs)),
      txnSubdocOp(memd::SubDocOpSetDoc, memd::SubdocFlagNone, "", std::string(1, '\0'))};
  // Counts accepted deletes, so skipped ids do not use up the allowance. With the 4 fixed
  // operations above, one request holds at most 16; adding a fixed operation raises that total.
  size_t deletes = 0;
  for (const std::string& gone : details.ExpiredClientIDs) {
    if (deletes == maxExpiredClientDeletes) break;
    // The id is another client's text: as a path it could name some other member.
    if (!isPlainAttemptID(gone)) {
      LogExf(LogDebug, 0, "{} skipping gone client \"{}\", which cannot name a member of the client record", uuid,
             gone);
      continue;
    }
    ops.push_back(
        txnSubdocOp(memd::SubDocOpDelete, memd::SubdocFlagXattrPath, "records.clients." + gone, std::nullopt));
    ++deletes;
  }
  auto held = shareRecordContinuation(std::move(cb));
  // Shared so that the nested callbacks can pass the operations along without copying them. They
  // are moved out when the request is built and can be used once.
  auto sharedOps = std::make_shared<std::vector<SubDocOp>>(std::move(ops));
  clientRecordHooks->BeforeUpdateRecord([this, agent, oboUser, collection, scope, held, sharedOps](base::Error err) {
    // Unlike the read and create hooks, no class of error is let through here.
    if (err) {
      (*held)(err);
      return;
    }
    agentSupportsBinaryXattr(
        agent, "processClientRecord", kvDeadline(),
        [this, agent, oboUser, collection, scope, held, sharedOps](bool binaryXattr, base::Error capErr) {
          if (capErr) {
            (*held)(capErr);
            return;
          }
          // The add-document flag is not set, as this write updates a record that ProcessClient
          // has just read.
          MutateInOptions opts;
          opts.Key = memd::Bytes::Copy(clientRecordKey);
          opts.Ops = std::move(*sharedOps);
          opts.Common.ScopeName = scope;
          opts.Common.CollectionName = collection;
          opts.Common.Deadline = kvDeadline();
          opts.Common.User = oboUser;
          opts.userFlags = binaryXattr ? 0x03000000 : 0;
          OpResult sent =
              agent->MutateIn(std::move(opts), [this, held](const MutateInResult* res, const base::Error& writeErr) {
                if (writeErr) {
                  updateResourceUnitsError(writeErr);
                  (*held)(writeErr);
                  return;
                }
                updateResourceUnits(res->Internal.ResourceUnits);
                (*held)({});
              });
          if (!sent) (*held)(sent.error());
        });
  });
}

// State of one unregister request, shared by its attempts. The pending callback or timer keeps it
// alive, and cb is called when the last attempt ends.
struct stdLostTransactionCleaner::unregisterRun {
  TransactionLostATRLocation location;
  std::string clientUUID;
  std::chrono::steady_clock::time_point deadline{};
  ErrorCallback cb;
};

// Removes a client's member, retrying until it is gone or time runs out. A deadline that has
// already passed still lets a first attempt start, because the time is checked only before a
// retry.
void stdLostTransactionCleaner::unregisterClientRecord(const TransactionLostATRLocation& location,
                                                       const std::string& clientUUID,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       ErrorCallback cb) {
  auto run = std::make_shared<unregisterRun>();
  run->location = location;
  run->clientUUID = clientUUID;
  run->deadline = deadline;
  run->cb = std::move(cb);
  unregisterStep(std::move(run));
}

// Schedules another attempt, or gives up if it would start at or after the deadline: with 8 ms
// left, the 10 ms wait ends the run at once. cb then gets ErrTimeout, not the last failure. A
// timeoutLine takes client, uuid and location in that order; null logs nothing.
void stdLostTransactionCleaner::unregisterRetry(std::shared_ptr<unregisterRun> run, const char* timeoutLine) {
  if (std::chrono::steady_clock::now() + unregisterRetryWait >= run->deadline) {
    if (timeoutLine != nullptr)
      LogExf(LogDebug, 0, fmt::runtime(timeoutLine), run->clientUUID, uuid, run->location.String());
    run->cb(ErrTimeout);
    return;
  }
  afterFunc(unregisterRetryWait, [this, run] { unregisterStep(run); });
}

// One full attempt: agent, hook, capability, delete. It starts from the top each time, so a bucket
// agent that was unavailable earlier is asked for again.
void stdLostTransactionCleaner::unregisterStep(std::shared_ptr<unregisterRun> run) {
  const TransactionLostATRLocation& loc = run->location;
  LogExf(LogDebug, 0, "Unregistering client {} for {}, location = {}", run->clientUUID, uuid, loc.String());
  base::Result<TransactionsBucketAgent> agent = bucketAgentProvider(loc.BucketName);
  if (!agent) {
    LogExf(LogDebug, 0, "Failed to get agent for {}, location = {}, client = {}: {}", uuid, loc.String(),
           run->clientUUID, agent.error().Message());
    // The timeout line names this client first, then the location and the one removed.
    if (std::chrono::steady_clock::now() + unregisterRetryWait >= run->deadline) {
      LogExf(LogDebug, 0, "Timed out fetching agent for {}, location = {}, client = {}", uuid, loc.String(),
             run->clientUUID);
      run->cb(ErrTimeout);
      return;
    }
    afterFunc(unregisterRetryWait, [this, run] { unregisterStep(run); });
    return;
  }
  // The agent is copied into the callback, because the local result is gone by the time a later
  // callback runs.
  clientRecordHooks->BeforeRemoveClient([this, run, agent = *agent](base::Error err) {
    if (err) {
      if (isNotFound(err)) {
        run->cb({});
        return;
      }
      // A failing hook is retried like a failed removal, but timing out here logs no line.
      unregisterRetry(run, nullptr);
      return;
    }
    // Static storage lets the lambda below use the text without capturing it, even after this
    // callback has returned.
    static constexpr const char* scheduleTimeout =
        "Timed out scheduling client removal {} from client record for {}, location = {}";
    // Shared by the two failures that come before the server is asked: no capability answer, and a
    // delete that could not be sent.
    auto scheduleFailed = [this, run](const base::Error& e) {
      LogExf(LogDebug, 0, "Failed to schedule remove client {} for {}, location = {}: {}", run->clientUUID, uuid,
             run->location.String(), e.Message());
      unregisterRetry(run, scheduleTimeout);
    };
    // Waits up to the deadline of the whole run, not a key-value timeout, so a slow first
    // configuration does not use up attempts.
    agentSupportsBinaryXattr(
        agent.Agent, "unregisterClientRecord", run->deadline,
        [this, run, agent, scheduleFailed](bool binaryXattr, base::Error capErr) {
          if (capErr) {
            scheduleFailed(capErr);
            return;
          }
          const TransactionLostATRLocation& target = run->location;
          MutateInOptions opts;
          opts.Key = memd::Bytes::Copy(clientRecordKey);
          // Deletes the member with all its fields in one step; the other clients' entries are not
          // touched.
          opts.Ops = {txnSubdocOp(memd::SubDocOpDelete, memd::SubdocFlagXattrPath,
                                  "records.clients." + run->clientUUID, std::nullopt)};
          opts.Common.ScopeName = target.ScopeName;
          opts.Common.CollectionName = target.CollectionName;
          // The delete has its own key-value deadline. run->deadline is looked at again only if
          // the delete fails and a retry is considered.
          opts.Common.Deadline = kvDeadline();
          opts.Common.User = agent.OboUser;
          opts.userFlags = binaryXattr ? 0x03000000 : 0;
          OpResult sent =
              agent.Agent->MutateIn(std::move(opts), [this, run](const MutateInResult* res, const base::Error& e) {
                const TransactionLostATRLocation& l = run->location;
                if (!e) {
                  updateResourceUnits(res->Internal.ResourceUnits);
                  run->cb({});
                  return;
                }
                updateResourceUnitsError(e);
                // Already removed, perhaps by another client that saw it as expired, so the goal
                // is met and cb gets success.
                if (isNotFound(e)) {
                  LogExf(LogDebug, 0, "Client {} not found in client record for {}, location = {}: {}",
                         run->clientUUID, uuid, l.String(), e.Message());
                  run->cb({});
                  return;
                }
                LogExf(LogDebug, 0, "Failed to remove client {} for {}, location = {}: {}", run->clientUUID, uuid,
                       l.String(), e.Message());
                unregisterRetry(run, "Timed out removing client {} from client record for {}, location = {}");
              });
          if (!sent) scheduleFailed(sent.error());
        });
  });
}

}  // namespace quillon
