// Query mode of an attempt: the statements go through queryWrapper, which checks the attempt's
// state and time, adds the transaction's request members and translates the failures; the first
// statement of an attempt hands the attempt to the query service with "BEGIN WORK".
#include <charconv>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/fields.h"
#include "base/json.h"
#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/collection.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/transaction_attemptcontext.h"
#include "plover/transaction_getresult.h"
#include "plover/transaction_hooks.h"
#include "plover/transaction_logger.h"
#include "quillon/agent/agent.h"
#include "quillon/transactions/error_transactions.h"
#include "quillon/transactions/transactionattempt.h"

namespace plover {

namespace {

// Less than this left and no statement is sent: it could not finish within the transaction.
constexpr base::Duration kQueryMinimumRemaining = std::chrono::milliseconds(10);

// Gives the text that addTransactionRaw sends as "durability_level". An unknown level is sent as
// "unset" rather than left out.
std::string durabilityLevelText(quillon::TransactionDurabilityLevel level) {
  switch (level) {
    case quillon::TransactionDurabilityLevelUnknown:
      return "unset";
    case quillon::TransactionDurabilityLevelNone:
      return "none";
    case quillon::TransactionDurabilityLevelMajority:
      return "majority";
    case quillon::TransactionDurabilityLevelMajorityAndPersistToActive:
      return "majorityAndPersistActive";
    case quillon::TransactionDurabilityLevelPersistToMajority:
      return "persistToMajority";
  }
  // Reached only by a value outside the enumerators named above; the switch has no default, so
  // such a value yields an empty text instead of an error.
  return "";
}

// AnyValue is filled with JSON text directly, so the bare words true and false are already
// complete JSON and must not be quoted.
AnyValue boolValue(bool b) { return AnyValue{b ? "true" : "false"}; }

// Copies the caller's choices only. The scope travels in queryCall, while the endpoint, timeout,
// metrics and transaction members are filled in by queryWrapper just before sending.
QueryOptions toQueryOptions(const TransactionQueryOptions& t) {
  QueryOptions o;
  // Zero means the caller chose nothing, and request-plus then applies; a nonzero choice is kept
  // as given.
  o.ScanConsistency = t.ScanConsistency == 0 ? QueryScanConsistencyRequestPlus : t.ScanConsistency;
  o.Profile = t.Profile;
  o.ScanCap = t.ScanCap;
  o.PipelineBatch = t.PipelineBatch;
  o.PipelineCap = t.PipelineCap;
  o.ScanWait = t.ScanWait;
  o.Readonly = t.Readonly;
  o.ClientContextID = t.ClientContextID;
  o.PositionalParameters = t.PositionalParameters;
  o.NamedParameters = t.NamedParameters;
  o.FlexIndex = t.FlexIndex;
  o.Raw = t.Raw;
  // The two flags have opposite senses: Prepared left false gives Adhoc true.
  o.Adhoc = !t.Prepared;
  return o;
}


// "default:`bucket`.`scope`.`collection`": the document's keyspace in a statement.
std::string queryKeyspace(const Collection& c) {
  // The key-value methods pass this text as the first positional parameter, not as part of the
  // statement, so the statements themselves stay constant.
  return fmt::format("default:`{}`.`{}`.`{}`", c.bucketName(), c.ScopeName(), c.Name());
}

// The shape of a row answered by the key-value statements. The CAS arrives as a string because a
// 64-bit number can lose digits when JSON numbers are read as doubles (from 2^53 on). The document
// and its metadata stay raw so that they are handed on without being decoded.
struct queryKvRowFields {
  std::string scas;
  base::RawMessage doc;
  base::RawMessage txnMeta;
  static constexpr auto kFields =
      std::make_tuple(base::F("Scas", &queryKvRowFields::scas, "scas"), base::F("Doc", &queryKvRowFields::doc, "doc"),
                      base::F("TxnMeta", &queryKvRowFields::txnMeta, "txnMeta"));
};

// How a failed query-mode write maps: the named errors (matched through the chain) and the rest.
struct queryKvMapping {
  // Null switches this case off, and likewise for casMismatch; insert leaves both null, so its
  // failures fall through to the general definition.
  const base::Error* notFound = nullptr;   // ErrDocumentNotFound's description, when it has one
  transactionOperationFailedDef notFoundDef;
  const base::Error* casMismatch = nullptr;
  transactionOperationFailedDef casMismatchDef;
  // Used when neither named error is found in the failure's chain.
  transactionOperationFailedDef other;
};

constexpr quillon::TransactionErrorReason kFailed = quillon::TransactionErrorReasonTransactionFailed;

// The replace and remove mapping: a missing document or a changed CAS may be retried.
queryKvMapping queryWriteMapping() {
  // The two named failures have false as their first flag, where the general one has true; that is
  // what separates a retryable failure from a final one. The cause is left empty here because
  // mapQueryKvError fills it in with the actual error.
  queryKvMapping m;
  m.notFound = &ErrDocumentNotFound;
  m.notFoundDef = {false, false, kFailed, {}, quillon::TransactionErrorClassFailDocNotFound, true};
  m.casMismatch = &ErrCasMismatch;
  m.casMismatchDef = {false, false, kFailed, {}, quillon::TransactionErrorClassFailCasMismatch, true};
  m.other = {true, false, kFailed, {}, quillon::TransactionErrorClassFailOther, true};
  return m;
}

}  // namespace

// Turns one reply row into a CAS, a document and metadata. Malformed JSON and an unusable CAS both
// come back as errors, so a caller never continues with a CAS of 0 that merely stands for a failed
// parse.
base::Result<transactionQueryKvRow> parseTransactionQueryKvRow(const std::string& bytes) {
  queryKvRowFields f;
  if (base::Result<void> r = base::Unmarshal(bytes, f); !r) return std::unexpected(r.error());
  uint64_t cas = 0;
  const char* end = f.scas.data() + f.scas.size();
  auto [p, ec] = std::from_chars(f.scas.data(), end, cas);
  // The whole text must be a decimal number that fits 64 bits. "12x" stops before the end,
  // "18446744073709551616" is one too large and sets ec, and an empty text is refused;
  // "18446744073709551615" still passes.
  if (f.scas.empty() || ec != std::errc() || p != end)
    return std::unexpected(base::Error::New(fmt::format("invalid scas in query reply: \"{}\"", f.scas)));
  return transactionQueryKvRow{cas, std::move(f.doc), std::move(f.txnMeta)};
}

// Adds the settings that the query service needs to run the transaction under the same limits as
// the client. Only BEGIN WORK and implicit statements carry them; later statements refer to the
// transaction by "txid". txn_ must be set.
void TransactionAttemptContext::addTransactionRaw(std::map<std::string, AnyValue>& raw) const {
  const quillon::TransactionOptions cfg = txn_->Config();
  // The cast drops fractions of a millisecond, so 1499.8 ms left is sent as "1499ms" and the
  // service is never told of more time than remains.
  const int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(txn_->TimeRemaining()).count();
  raw["durability_level"] = MakeAnyValue(durabilityLevelText(cfg.DurabilityLevel));
  raw["txtimeout"] = MakeAnyValue(fmt::format("{}ms", remainingMs));
  const quillon::TransactionATRLocation& atr = cfg.CustomATRLocation;
  // Without an agent there is no bucket name to build the path from, so the member is omitted and
  // no custom location is sent.
  if (atr.Agent != nullptr)
    raw["atrcollection"] =
        MakeAnyValue(fmt::format("{}.{}.{}", atr.Agent->BucketName(), atr.ScopeName, atr.CollectionName));
}

base::Result<TransactionQueryResult> TransactionAttemptContext::Query(const std::string& statement,
                                                                      const TransactionQueryOptions* opts) {
  // The statement is logged inside <ud> marks because it may hold user data; keep them when
  // changing the message.
  logger_->logExf(attemptID_, LogInfo, "Performing query: <ud>{}</ud>", statement);
  const TransactionQueryOptions none;
  const TransactionQueryOptions& o = opts ? *opts : none;
  // Held for the whole statement, including a BEGIN WORK it may trigger. Two first statements
  // running at once would otherwise both find queryState_ unset and both begin. The methods ending
  // in Locked rely on their caller holding this lock.
  std::lock_guard guard(queryStateLock_);
  queryCall call;
  call.scope = o.Scope;
  call.statement = statement;
  call.opts = toQueryOptions(o);
  call.hookPoint = "query";
  call.existingErrorCheck = true;
  return queryWrapperWrapperLocked(std::move(call));
}

// Builds a statement that belongs to an attempt already in query mode. It dereferences
// queryState_, so it must not be called before BEGIN WORK has set that state. The statement runs
// in the scope the attempt began with.
TransactionAttemptContext::queryCall TransactionAttemptContext::attemptStatementLocked(const char* statement,
                                                                                const char* hookPoint,
                                                                                bool existingErrorCheck) const {
  queryCall call;
  call.scope = queryState_->scope;
  call.statement = statement;
  call.opts.Adhoc = true;
  call.hookPoint = hookPoint;
  call.existingErrorCheck = existingErrorCheck;
  return call;
}

// Runs a statement to its end and buffers its rows, so that errors arriving after the first row
// are seen before the caller gets a result. An error while reading a row discards the rows already
// gathered.
base::Result<TransactionQueryResult> TransactionAttemptContext::queryWrapperWrapperLocked(queryCall call) {
  base::Result<QueryResult> res = queryWrapper(std::move(call));
  if (!res) return std::unexpected(res.error());
  std::vector<std::string> rows;
  while (res->Next()) {
    base::RawMessage row;
    if (base::Error err = res->Row(row)) return std::unexpected(queryMaybeTranslateToTransactionsError(err, this));
    rows.push_back(std::move(row.bytes));
  }
  // Must follow the loop: the stream's final error and the metadata are settled only once the rows
  // have been read.
  base::Result<QueryMetaData> md = queryAnswerMetaData(*res);
  if (!md) return std::unexpected(md.error());
  // The endpoint is kept with the result because queryBeginWorkLocked reads it to learn which node
  // answered.
  return TransactionQueryResult(std::move(rows), std::move(*md), res->Internal().Endpoint());
}

// Checks the stream's error first, since Next() returning false does not tell a normal end from a
// broken stream; only then is the metadata asked for.
base::Result<QueryMetaData> TransactionAttemptContext::queryAnswerMetaData(QueryResult& res) {
  if (base::Error err = res.Err()) return std::unexpected(queryMaybeTranslateToTransactionsError(err, this));
  base::Result<QueryMetaData> md = res.MetaData();
  if (!md) return std::unexpected(queryMaybeTranslateToTransactionsError(md.error(), this));
  // A reply can finish without a reported error and still carry this status, so it is turned into
  // a failure here, with no underlying cause to attach.
  if (md->Status == "fatal")
    return std::unexpected(operationFailed(
        {true, false, quillon::TransactionErrorReasonTransactionFailed, {}, quillon::TransactionErrorClassFailOther, true},
        this));
  return md;
}

// Sends one statement in one of three forms. An ordinary statement starts query mode if needed and
// is bound to the attempt's node and "txid"; BEGIN WORK has no node yet; an implicit statement is
// a whole transaction by itself. The checks run in order: attempt state, hook, remaining time. A
// failure in any of them returns before the statement is sent.
base::Result<QueryResult> TransactionAttemptContext::queryWrapper(queryCall call) {
  logger_->logExf(attemptID_, LogInfo, "Query wrapped running <ud>{}</ud>, scope level = {}, begin work = {}, "
                  "txImplicit = {}", call.statement, call.scope != nullptr, call.beginWork, call.txImplicit);
  const std::shared_ptr<quillon::transactionAttempt> attempt = txn_ ? txn_->CurrentAttempt() : nullptr;
  std::string target;
  if (!call.beginWork && !call.txImplicit) {
    // The first ordinary statement comes through here. BEGIN WORK itself runs through this same
    // method with beginWork set, which skips this block and so ends the recursion.
    if (!queryState_) {
      if (base::Error err = queryBeginWorkLocked(call.scope)) return std::unexpected(std::move(err));
    }
    target = queryState_->queryTarget;
    logger_->logExf(attemptID_, LogInfo, "Using query target <sd>{}</sd>", target);
    // True when there is no attempt, or when it can neither commit nor be rolled back. An attempt
    // with CanCommit false but ShouldRollback true gets past, which is what lets ROLLBACK reach
    // the service.
    if ((!attempt || !attempt->CanCommit()) && (!attempt || !attempt->ShouldRollback())) {
      logger_->logExf(attemptID_, LogInfo, "Transaction marked cannot commit and should not rollback, failing");
      return std::unexpected(operationFailed({true, true, quillon::TransactionErrorReasonTransactionFailed, ErrOther,
                                              quillon::TransactionErrorClassFailOther, false},
                                             this));
    }
  }
  // The stricter check, for statements that make sense only while a commit is still possible. With
  // CanCommit false and ShouldRollback true, COMMIT stops here, whereas ROLLBACK passes
  // existingErrorCheck as false and goes on.
  if (call.existingErrorCheck && (!attempt || !attempt->CanCommit())) {
    logger_->logExf(attemptID_, LogInfo, "Transaction marked cannot commit during existing error check, failing");
    return std::unexpected(operationFailed({true, false, quillon::TransactionErrorReasonTransactionFailed,
                                            ErrPreviousOperationFailed, quillon::TransactionErrorClassFailOther, false},
                                           this));
  }

  // Gives the hooks shared ownership of this context during the call. The pointer is null if the
  // context is not owned by a shared_ptr.
  const std::shared_ptr<TransactionAttemptContext> self = weak_from_this().lock();
  base::Result<bool> hookExpired = hooks_->HasExpiredClientSideHook(self, call.hookPoint, call.statement);
  if (!hookExpired) return std::unexpected(newTransactionOperationFailedError({false, false, hookExpired.error()}));

  const quillon::TransactionOptions cfg = txn_->Config();
  const base::Duration remaining = txn_->TimeRemaining();
  // The comparison is strict: with 9 ms left the statement fails as expired, with exactly 10 ms it
  // is still sent. A hook answering true takes the same path whatever time is left.
  if (remaining < kQueryMinimumRemaining || *hookExpired) {
    logger_->logExf(attemptID_, LogInfo, "Transaction expired, failing");
    return std::unexpected(operationFailed(expiredDef(ErrAttemptExpired), this));
  }

  QueryOptions& o = call.opts;
  o.Metrics = true;
  // Binds the statement to the node that answered BEGIN WORK. For BEGIN WORK and implicit
  // statements the target is still empty.
  o.Internal.Endpoint = target;
  if (!call.beginWork && !call.txImplicit) o.Raw["txid"] = MakeAnyValue(attemptID_);
  // txData is already JSON, so it is placed in the request as it stands; encoding it again would
  // turn the object into a string.
  if (!call.txData.empty()) o.Raw["txdata"] = AnyValue{call.txData};
  if (call.txImplicit) {
    o.Raw["tximplicit"] = boolValue(true);
    // Calls built through toQueryOptions have had this default applied already; this covers
    // options that were filled in some other way.
    if (o.ScanConsistency == 0) o.ScanConsistency = QueryScanConsistencyRequestPlus;
    addTransactionRaw(o.Raw);
    o.AsTransaction = nullptr;  // this statement is the transaction; it must not start another
  }
  // The client waits longer than the transaction has left, so that the service's own answer about
  // an expiry can still arrive. With 5 s remaining and a key-value timeout of 2.5 s the request
  // gets 8.5 s. Saturating addition keeps very large timeouts from overflowing.
  o.Timeout = base::AddSaturating(base::AddSaturating(remaining, cfg.KeyValueTimeout), std::chrono::seconds(1));

  if (base::Error err = hooks_->BeforeQuery(self, call.statement))
    return std::unexpected(queryMaybeTranslateToTransactionsError(err, this));
  base::Result<QueryResult> res =
      call.scope ? call.scope->Query(call.statement, &o) : cluster_->Query(call.statement, &o);
  if (!res) return std::unexpected(queryMaybeTranslateToTransactionsError(res.error(), this));
  // By now the statement has been sent, so an error from this hook discards the answer but does
  // not undo what the service did.
  if (base::Error err = hooks_->AfterQuery(self, call.statement))
    return std::unexpected(queryMaybeTranslateToTransactionsError(err, this));
  return res;
}

// Moves the attempt from key-value mode to query mode. The work staged so far is serialized, sent
// along with BEGIN WORK, and the answering node is recorded for the statements that follow. The
// caller must hold queryStateLock_.
base::Error TransactionAttemptContext::queryBeginWorkLocked(const std::shared_ptr<const Scope>& scope) {
  logger_->logExf(attemptID_, LogInfo, "Performing query begin work");
  // Done before queryState_ is set: if it fails, the attempt stays out of query mode and nothing
  // has been sent.
  base::Result<std::string> data = serializeAttempt();
  if (!data) {
    logger_->logExf(attemptID_, LogInfo, "SerializeAttempt failed, not moving into query mode");
    // A failure from the lower transaction layer is converted to this layer's error type; other
    // errors are returned unchanged.
    if (base::As<quillon::TransactionOperationFailedError>(data.error()))
      return createTransactionOperationFailedError(data.error());
    return data.error();
  }
  // From here on the attempt is the query service's, answered or not.
  queryState_ = transactionQueryState{"", scope};

  queryCall call;
  call.scope = scope;
  call.statement = "BEGIN WORK";
  call.opts.ScanConsistency = static_cast<QueryScanConsistency>(queryScanConsistency_);
  call.opts.Adhoc = true;
  addTransactionRaw(call.opts.Raw);
  call.hookPoint = "queryBeginWork";
  call.beginWork = true;
  call.txData = std::move(*data);
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  if (!res) return res.error();
  logger_->logExf(attemptID_, LogInfo, "Begin work setting query target to {}", res->endpoint());
  // Later statements of the attempt must reach this same node, and queryWrapper reads the target
  // from here for each of them.
  queryState_->queryTarget = res->endpoint();
  return {};
}

// ---- Key-value operations as statements.

namespace {

// Gives a failed write its final transaction error. The missing-document case is tested before the
// CAS case, and either test is skipped when its pointer is null.
base::Error mapQueryKvError(base::Error err, const queryKvMapping& m, TransactionAttemptContext* ctx) {
  // An error that is already an operation failure has had its flags decided; mapping it again
  // would replace them with the general ones.
  if (asTransactionOperationFailedError(err)) return err;
  transactionOperationFailedDef def = m.other;
  if (m.notFound && base::Is(err, *m.notFound)) def = m.notFoundDef;
  else if (m.casMismatch && base::Is(err, *m.casMismatch)) def = m.casMismatchDef;
  // Set on the local copy, so the mapping itself stays unchanged and err is moved only after the
  // tests above have used it.
  def.ErrorCause = std::move(err);
  return operationFailed(def, ctx);
}

// Tells the service which version of the document the write is based on. A CAS of 42 without
// metadata gives {"kv":true,"scas":"42"}; the CAS is a string here too, matching the form in which
// replies carry it.
std::string queryWriteTxData(const TransactionGetResult& doc) {
  std::string out = R"({"kv":true,"scas":)" + MakeAnyValue(std::to_string(doc.Cas())).bytes;
  // Metadata is raw JSON and is appended unquoted. It must be left out when empty, since a member
  // name with no value would make the object invalid.
  if (!doc.txnMeta().bytes.empty()) out += R"(,"txnMeta":)" + doc.txnMeta().bytes;
  return out + "}";
}

}  // namespace

base::Result<TransactionGetResult> TransactionAttemptContext::getQueryModeLocked(const Collection& collection,
                                                                                const std::string& id) {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode get: {}", loggableDocKey{collection.bucketName(),
                  collection.ScopeName(), collection.Name(), id});
  // A missing document stays itself, so that the attempt can still commit.
  const auto mapErr = [this](base::Error err) -> base::Error {
    // Operation failures also pass unchanged, which keeps the flags set deeper down, such as those
    // for an expired attempt.
    if (asTransactionOperationFailedError(err) || base::Is(err, ErrDocumentNotFound)) return err;
    return operationFailed({true, false, kFailed, std::move(err), quillon::TransactionErrorClassFailOther, false},
                           this);
  };
  queryCall call = attemptStatementLocked("EXECUTE __get", "queryKvGet", true);
  call.opts.PositionalParameters =
      std::vector<AnyValue>{MakeAnyValue(queryKeyspace(collection)), MakeAnyValue(id)};
  call.txData = R"({"kv":true})";
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  if (!res) return std::unexpected(mapErr(res.error()));
  base::RawMessage raw;
  if (base::Error err = res->One(raw)) return std::unexpected(mapErr(err));
  base::Result<transactionQueryKvRow> row = parseTransactionQueryKvRow(raw.bytes);
  if (!row) return std::unexpected(mapErr(row.error()));
  quillon::TransactionGetResult core;
  core.Value = std::move(row->doc.bytes);
  core.Cas = row->cas;
  // The row's metadata goes into the result because a later replace or remove of this document
  // sends it back through queryWriteTxData.
  return TransactionGetResult(collection, id, std::move(core), std::move(row->txnMeta));
}

base::Result<TransactionGetResult> TransactionAttemptContext::insertQueryModeLocked(const Collection& collection,
                                                                                   const std::string& id,
                                                                                   std::string bytes) {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode insert: {}", loggableDocKey{collection.bucketName(),
                  collection.ScopeName(), collection.Name(), id});
  queryKvMapping m;
  // Only the general case is set; an already existing document is handled in mapErr before this
  // mapping is consulted.
  m.other = {true, false, kFailed, {}, quillon::TransactionErrorClassFailOther, true};
  const auto mapErr = [&](base::Error err) -> base::Error {
    if (base::Is(err, ErrDocumentExists)) return err;  // the caller decides
    return mapQueryKvError(std::move(err), m, this);
  };
  queryCall call = attemptStatementLocked("EXECUTE __insert", "queryKvInsert", true);
  // The content is copied into the parameter, not moved, because the same bytes become the value
  // of the returned result.
  call.opts.PositionalParameters = std::vector<AnyValue>{MakeAnyValue(queryKeyspace(collection)), MakeAnyValue(id),
                                                         AnyValue{bytes}, AnyValue{"{}"}};
  call.txData = R"({"kv":true})";
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  if (!res) return std::unexpected(mapErr(res.error()));
  base::RawMessage raw;
  if (base::Error err = res->One(raw)) return std::unexpected(mapErr(queryMaybeTranslateToTransactionsError(err, this)));
  base::Result<transactionQueryKvRow> row = parseTransactionQueryKvRow(raw.bytes);
  if (!row) return std::unexpected(mapErr(row.error()));
  quillon::TransactionGetResult core;
  // The result holds the content the caller passed in, paired with the CAS from the reply; the
  // row's own document is not used.
  core.Value = std::move(bytes);
  core.Cas = row->cas;
  return TransactionGetResult(collection, id, std::move(core));
}

base::Result<TransactionGetResult> TransactionAttemptContext::replaceQueryModeLocked(const TransactionGetResult& doc,
                                                                                    std::string bytes) {
  const Collection& c = doc.collection();
  logger_->logExf(attemptID_, LogInfo, "Performing query mode replace: {}",
                  loggableDocKey{c.bucketName(), c.ScopeName(), c.Name(), doc.docID()});
  const queryKvMapping m = queryWriteMapping();
  queryCall call = attemptStatementLocked("EXECUTE __update", "queryKvReplace", true);
  // Here the content can be moved into the request, since the result takes its value from the
  // reply row.
  call.opts.PositionalParameters = std::vector<AnyValue>{MakeAnyValue(queryKeyspace(c)), MakeAnyValue(doc.docID()),
                                                         AnyValue{std::move(bytes)}, AnyValue{"{}"}};
  call.txData = queryWriteTxData(doc);
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  if (!res) return std::unexpected(mapQueryKvError(res.error(), m, this));
  base::RawMessage raw;
  if (base::Error err = res->One(raw))
    return std::unexpected(mapQueryKvError(queryMaybeTranslateToTransactionsError(err, this), m, this));
  base::Result<transactionQueryKvRow> row = parseTransactionQueryKvRow(raw.bytes);
  if (!row) return std::unexpected(mapQueryKvError(row.error(), m, this));
  quillon::TransactionGetResult core;
  core.Value = std::move(row->doc.bytes);
  // The new CAS replaces the one in doc, so a further write has to start from the returned result
  // and not from the old one.
  core.Cas = row->cas;
  return TransactionGetResult(c, doc.docID(), std::move(core));
}

base::Error TransactionAttemptContext::removeQueryModeLocked(const TransactionGetResult& doc) {
  const Collection& c = doc.collection();
  logger_->logExf(attemptID_, LogInfo, "Performing query mode remove: {}",
                  loggableDocKey{c.bucketName(), c.ScopeName(), c.Name(), doc.docID()});
  queryCall call = attemptStatementLocked("EXECUTE __delete", "queryKvRemove", true);
  call.opts.PositionalParameters =
      std::vector<AnyValue>{MakeAnyValue(queryKeyspace(c)), MakeAnyValue(doc.docID()), AnyValue{"{}"}};
  call.txData = queryWriteTxData(doc);
  // Rows are still read to the end by the wrapper, so late errors are caught, but their content is
  // not needed: success alone means the removal was accepted.
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  if (!res) return mapQueryKvError(res.error(), queryWriteMapping(), this);
  return {};
}

// ---- The ends of an attempt.

base::Error TransactionAttemptContext::commitQueryModeLocked() {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode commit");
  queryCall call = attemptStatementLocked("COMMIT", "queryCommit", true);
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  const std::shared_ptr<quillon::transactionAttempt> attempt = txn_->CurrentAttempt();
  quillon::TransactionUpdateStateOptions bits;
  // Set whether COMMIT succeeds or fails, so the attempt cannot be committed a second time.
  bits.ShouldNotCommit = true;
  if (!res) {
    if (attempt) attempt->UpdateState(bits);
    const base::Error& err = res.error();
    if (asTransactionOperationFailedError(err)) return err;
    // When time runs out around a COMMIT, the client cannot tell whether it took effect, so the
    // outcome is reported as ambiguous instead of failed.
    if (base::Is(err, ErrAttemptExpired))
      return operationFailed({true, true, quillon::TransactionErrorReasonTransactionCommitAmbiguous, err,
                              quillon::TransactionErrorClassFailExpiry, false},
                             this);
    return operationFailed(
        {true, true, quillon::TransactionErrorReasonTransactionFailed, err, quillon::TransactionErrorClassFailOther, false},
        this);
  }
  // After a successful commit there is nothing left to roll back or retry, so all three bits are
  // set together with the completed state.
  bits.ShouldNotRollback = true;
  bits.ShouldNotRetry = true;
  bits.State = quillon::TransactionAttemptStateCompleted;
  if (attempt) attempt->UpdateState(bits);
  return {};
}

base::Error TransactionAttemptContext::rollbackQueryModeLocked() {
  logger_->logExf(attemptID_, LogInfo, "Performing query mode rollback");
  // The existing-error check is off because a rollback is needed exactly when an earlier failure
  // has ruled out a commit.
  queryCall call = attemptStatementLocked("ROLLBACK", "queryRollback", false);
  base::Result<TransactionQueryResult> res = queryWrapperWrapperLocked(std::move(call));
  const std::shared_ptr<quillon::transactionAttempt> attempt = txn_->CurrentAttempt();
  quillon::TransactionUpdateStateOptions bits;
  // Both bits are set whatever the outcome, so a failed rollback is neither repeated nor followed
  // by a commit.
  bits.ShouldNotCommit = true;
  bits.ShouldNotRollback = true;
  if (!res) {
    if (attempt) attempt->UpdateState(bits);
    const base::Error& err = res.error();
    if (asTransactionOperationFailedError(err)) return err;
    if (base::Is(err, ErrAttemptNotFoundOnQuery)) return {};  // the service has nothing left to undo
    return operationFailed(
        {true, true, quillon::TransactionErrorReasonTransactionFailed, err, quillon::TransactionErrorClassFailOther, true},
        this);
  }
  // Set only when the service has answered ROLLBACK successfully; the error paths above update the
  // two bits without changing the state.
  bits.State = quillon::TransactionAttemptStateRolledBack;
  if (attempt) attempt->UpdateState(bits);
  return {};
}

}  // namespace plover
