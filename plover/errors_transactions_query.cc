// The query service's errors as transaction errors.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/query_result.h"

namespace plover {

namespace {

// One element of the transactional ErrorText array; "cause"."cause" and "message" are not read.
struct jsonQueryTransactionCause {
  // A key missing from the JSON keeps its default, so a cause with only "raise" means no retry
  // and, since Rollback stays false, no rollback either.
  bool Retry = false;
  bool Rollback = false;
  std::string Raise;
  static constexpr std::string_view kGoName = "plover.jsonQueryTransactionCause";
  static constexpr auto kFields = std::make_tuple(base::F("Retry", &jsonQueryTransactionCause::Retry, "retry"),
                                                  base::F("Rollback", &jsonQueryTransactionCause::Rollback, "rollback"),
                                                  base::F("Raise", &jsonQueryTransactionCause::Raise, "raise"));
};

struct jsonQueryTransactionError {
  // Optional so that an element without a cause can be told from one whose cause is all defaults;
  // only the latter decides anything.
  std::optional<jsonQueryTransactionCause> Cause;
  uint32_t Code = 0;
  static constexpr std::string_view kGoName = "plover.jsonQueryTransactionError";
  static constexpr auto kFields =
      std::make_tuple(base::F("Cause", &jsonQueryTransactionError::Cause, "cause"),
                      base::F("Code", &jsonQueryTransactionError::Code, "code"));
};

// Both ends are included: 17000 and 18000 qualify, while 1065 and 1080 do not, although
// queryErrorCodeToError has rules for them.
bool transactionalCode(uint32_t code) { return code >= 17000 && code <= 18000; }

// The node of err's chain that carries the QueryError record; nil when there is none.
base::Error findQueryError(const base::Error& err) {
  if (!err) return {};
  if (err.Payload<QueryError>()) return err;
  // Depth first, in the order of Causes(). The node is returned instead of its record, because
  // callers hand it on as a cause or as the result.
  for (const base::Error& c : err.Causes())
    if (base::Error found = findQueryError(c)) return found;
  return {};
}

quillon::TransactionErrorReason raiseReason(const std::string& raise) {
  if (raise == "expired") return quillon::TransactionErrorReasonTransactionExpired;
  if (raise == "commit_ambiguous") return quillon::TransactionErrorReasonTransactionCommitAmbiguous;
  if (raise == "failed_post_commit") return quillon::TransactionErrorReasonTransactionFailedPostCommit;
  // An empty or unknown raise counts as failed, so a cause element never ends with reason Success.
  return quillon::TransactionErrorReasonTransactionFailed;
}

}  // namespace

// Only 1065, 1080 and 17010 go through operationFailed and so touch ctx; the other rules return
// plain error values and leave the log and the state bits alone.
base::Error queryErrorCodeToError(uint32_t code, TransactionAttemptContext* ctx) {
  switch (code) {
    case 1065:
      return operationFailed({true, false, quillon::TransactionErrorReasonTransactionFailed, ErrFeatureNotAvailable,
                              quillon::TransactionErrorClassFailOther, false},
                             ctx);
    case 1080:
    case 17010:
      return operationFailed(expiredDef(ErrAttemptExpired), ctx);
    case 17004:
      return ErrAttemptNotFoundOnQuery;
    case 17012:
      return ErrDocumentExists;
    case 17014:
      return ErrDocumentNotFound;
    case 17015:
      return ErrCasMismatch;
    default:
      return {};
  }
}

base::Error queryCauseToOperationFailedError(const base::Error& queryErr, TransactionAttemptContext* ctx) {
  const QueryError* qe = queryErr.Payload<QueryError>();
  if (qe == nullptr) return {};
  std::vector<jsonQueryTransactionError> entries;
  if (!base::Unmarshal(qe->ErrorText, entries)) return {};
  for (const jsonQueryTransactionError& e : entries) {
    // Both paths below the check return, so the first element with a cause settles the outcome and
    // later ones are not read.
    if (!e.Cause) continue;
    // A code with its own rule beats the cause's flags: 17015 with raise "commit_ambiguous" gives
    // ErrCasMismatch. A code in range but without a rule, such as 17001, falls through to the
    // flags.
    if (transactionalCode(e.Code))
      if (base::Error err = queryErrorCodeToError(e.Code, ctx)) return err;
    // The JSON flags are positive and the def's are negative, hence the negations: retry true and
    // rollback false become {false, true}. ShouldNotCommit is set whatever the cause says, and the
    // whole query error is kept as the cause.
    return operationFailed({!e.Cause->Retry, !e.Cause->Rollback, raiseReason(e.Cause->Raise), queryErr,
                            quillon::TransactionErrorClassFailOther, true},
                           ctx);
  }
  return {};
}

base::Error queryMaybeTranslateToTransactionsError(const base::Error& err, TransactionAttemptContext* ctx) {
  // Tested before any QueryError is looked for, so a timeout in the chain wins over the codes. In
  // contrast to expiredDef, rollback stays allowed and the class is FailOther.
  if (base::Is(err, ErrTimeout)) {
    return operationFailed({true, false, quillon::TransactionErrorReasonTransactionExpired, err,
                            quillon::TransactionErrorClassFailOther, false},
                           ctx);
  }
  base::Error queryErr = findQueryError(err);
  if (!queryErr) return err;
  const QueryError& qe = *queryErr.Payload<QueryError>();
  // Without entries ErrorText is not consulted. The node found is returned, which drops whatever
  // wrapped it.
  if (qe.Errors.empty()) return queryErr;
  if (base::Error cause = queryCauseToOperationFailedError(queryErr, ctx)) return cause;
  // Transactional codes are tried at any position before the first entry is considered: codes
  // {5000, 17012} give ErrDocumentExists.
  for (const QueryErrorDesc& d : qe.Errors) {
    if (!transactionalCode(d.Code)) continue;
    if (base::Error mapped = queryErrorCodeToError(d.Code, ctx)) return mapped;
  }
  // The first entry may carry any code, which is how 1065 and 1080 are reached: {1065, 5000} maps
  // to the feature error, while {5000, 1065} matches nothing and yields queryErr.
  if (base::Error mapped = queryErrorCodeToError(qe.Errors.front().Code, ctx)) return mapped;
  return queryErr;
}

base::Error singleQueryErrToTransactionError(const base::Error& err, const std::string& transactionID) {
  base::Error translated = queryMaybeTranslateToTransactionsError(err, nullptr);
  TransactionResult result{transactionID, false, {}};
  // The record belongs to translated, which therefore has to stay alive until the switch is done.
  if (const TransactionOperationFailedError* tofe = asTransactionOperationFailedError(translated)) {
    switch (tofe->shouldRaise) {
      case quillon::TransactionErrorReasonTransactionFailed:
        return newTransactionFailedError(tofe->errorCause, std::move(result));
      case quillon::TransactionErrorReasonTransactionExpired:
        return newTransactionExpiredError(std::move(result));
      case quillon::TransactionErrorReasonTransactionCommitAmbiguous:
        return newTransactionCommitAmbiguousError(tofe->errorCause, std::move(result));
      default:
        break;
    }
  }
  // Reached by errors that are not operation-failed and by reasons without a case above. The
  // translated error itself becomes the cause here, whereas the failed and ambiguous cases pass on
  // the cause inside it.
  return newTransactionFailedError(translated, std::move(result));
}

}  // namespace plover
