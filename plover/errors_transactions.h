// The SDK's transaction errors. Inside an attempt every failing operation returns a
// TransactionOperationFailedError, which carries the run loop's three decisions (retry? roll
// back? which final error?); at the end of Run the final reason becomes TransactionFailedError,
// TransactionExpiredError or TransactionCommitAmbiguousError, each with the transaction's result.
// The query service's errors are translated into these for the transactional query path and for
// single-query transactions.
//
// Identity rules callers rely on:
// - A TransactionOperationFailedError has no standard unwrapping: base::Is never looks into its
//   cause (use InternalUnwrap). Turning a foreign error into one changes no state bit.
// - The three final errors unwrap to their cause (TransactionExpiredError to ErrAttemptExpired).
// Each record is the payload of the base::Error its constructor returns (base::As finds it).
//
// Thread safety: immutable values. operationFailed with a context writes that attempt's log and
// state bits, both safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "plover/error_records.h"
#include "plover/providers.h"
#include "quillon/transactions/error_transactions.h"

namespace plover {

class TransactionAttemptContext;

using TransactionErrorClass = quillon::TransactionErrorClass;

enum TransactionErrorReason : uint8_t {
  TransactionErrorReasonSuccess = 0,
  TransactionErrorReasonTransactionFailed = 1,
  TransactionErrorReasonTransactionExpired = 2,
  TransactionErrorReasonTransactionCommitAmbiguous = 3,
  TransactionErrorReasonTransactionFailedPostCommit = 4,
};

struct TransactionOperationFailedError {
  bool shouldRetry = false;
  bool shouldNotRollback = false;
  base::Error errorCause;
  quillon::TransactionErrorReason shouldRaise = quillon::TransactionErrorReasonSuccess;
  TransactionErrorClass errorClass = quillon::TransactionErrorClassFailOther;

  // "transaction operation failed | <cause>", or without the cause's part.
  std::string Error() const;
  const base::Error& InternalUnwrap() const { return errorCause; }
  bool Retry() const { return shouldRetry; }
  bool Rollback() const { return !shouldNotRollback; }
  TransactionErrorReason ToRaise() const { return static_cast<TransactionErrorReason>(shouldRaise); }
};

// The description a failure path makes one from.
struct transactionOperationFailedDef {
  bool ShouldNotRetry = false;
  bool ShouldNotRollback = false;
  quillon::TransactionErrorReason Reason = quillon::TransactionErrorReasonSuccess;
  base::Error ErrorCause;
  TransactionErrorClass ErrorClass = quillon::TransactionErrorClassFailOther;
  bool ShouldNotCommit = false;
};

// {true, false, failed, FailOther, true}.
transactionOperationFailedDef failedCannotCommitDef(base::Error cause);
// {true, true, expired, FailExpiry, false}.
transactionOperationFailedDef expiredDef(base::Error cause);

struct TransactionFailedError {
  base::Error cause;
  TransactionResult result;
  std::string Error() const;  // "transaction failed | <cause>", or "transaction failed"
  const TransactionResult& Result() const { return result; }
};

struct TransactionExpiredError {
  TransactionResult result;
  std::string Error() const;  // the text of ErrAttemptExpired
  const TransactionResult& Result() const { return result; }
};

struct TransactionCommitAmbiguousError {
  base::Error cause;
  TransactionResult result;
  std::string Error() const;  // "transaction commit ambiguous | <cause>", or without the cause
  const TransactionResult& Result() const { return result; }
};

// ErrAttemptNotFoundOnQuery is in errors.h with the SDK's other values.

base::Error newTransactionOperationFailedError(TransactionOperationFailedError record);
// Unwrap gives the cause (ErrAttemptExpired for the expired one).
base::Error newTransactionFailedError(base::Error cause, TransactionResult result);
base::Error newTransactionExpiredError(TransactionResult result);
base::Error newTransactionCommitAmbiguousError(base::Error cause, TransactionResult result);

// The SDK's record of err itself (not of its chain); nullptr for any other error.
const TransactionOperationFailedError* asTransactionOperationFailedError(const base::Error& err);

// None for none. An error that is or wraps the engine's operation-failed error gives the SDK's
// with the same decisions; any other error becomes the cause of one that decides nothing
// (no retry, rollback allowed, reason Success, FailOther) and changes no state bit.
base::Error createTransactionOperationFailedError(const base::Error& err);

// The error the description gives. With a context it first logs the decision to the transaction
// log (info), then applies it to the attempt's state bits (updateState).
base::Error operationFailed(const transactionOperationFailedDef& def, TransactionAttemptContext* ctx);

// ---- The query service's errors (errors_transactions_query.cc). ctx may be null: nothing is
// logged and no state changes then.

// The transaction error a query error code stands for; none for codes that name none.
base::Error queryErrorCodeToError(uint32_t code, TransactionAttemptContext* ctx);
// The first transactional cause of err's ErrorText (a JSON array); none when the text is no such
// array or no element has a cause. queryErr is the error that carries the QueryError record.
base::Error queryCauseToOperationFailedError(const base::Error& queryErr, TransactionAttemptContext* ctx);
// A timeout as expiry, then the QueryError's causes and codes; anything else unchanged.
base::Error queryMaybeTranslateToTransactionsError(const base::Error& err, TransactionAttemptContext* ctx);

}  // namespace plover
