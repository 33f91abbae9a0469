// The transactions engine's errors: the class every failure inside an attempt is sorted into, the
// operation-failed error that carries the caller's three decisions (retry? roll back? which final
// error?), and the smaller records used as its causes. The engine's error values themselves
// (ErrNoAttempt, ErrAttemptExpired, ...) are in quillon/core/errors.h.
//
// Identity rules, which callers rely on:
// - A TransactionOperationFailedError offers no unwrapping: base::Is(err, ErrAttemptExpired) never
//   looks into its cause. InternalUnwrap gives the cause to the engine and the client SDK, which
//   alone decide from it.
// - An aggregateError matches whatever any member matches; a writeWriteConflictError matches
//   ErrWriteWriteConflict and whatever its source matches; a basicRetypedError matches its error
//   value and its source; a forwardCompatError matches ErrForwardCompatibilityFailure.
// Each record is the payload of the base::Error its constructor returns (base::As finds it).
//
// JSON: every record writes its own form; a cause without one is written as its text
// (marshalErrorToJSON). Texts and keys are those peers and logs expect; do not reword them.
//
// Thread safety: immutable values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillon {

enum TransactionErrorClass : uint8_t {
  TransactionErrorClassFailOther = 0,
  TransactionErrorClassFailTransient = 1,
  TransactionErrorClassFailDocNotFound = 2,
  TransactionErrorClassFailDocAlreadyExists = 3,
  TransactionErrorClassFailPathNotFound = 4,
  TransactionErrorClassFailPathAlreadyExists = 5,
  TransactionErrorClassFailWriteWriteConflict = 6,
  TransactionErrorClassFailCasMismatch = 7,
  TransactionErrorClassFailHard = 8,
  TransactionErrorClassFailAmbiguous = 9,
  TransactionErrorClassFailExpiry = 10,
  TransactionErrorClassFailOutOfSpace = 11,
};

// Which error the caller raises when the transaction ends; ordered, since it only ever rises.
enum TransactionErrorReason : uint8_t {
  TransactionErrorReasonSuccess = 0,
  TransactionErrorReasonTransactionFailed = 1,
  TransactionErrorReasonTransactionExpired = 2,
  TransactionErrorReasonTransactionCommitAmbiguous = 3,
  TransactionErrorReasonTransactionFailedPostCommit = 4,
};

// "failed", "expired", "commit_ambiguous", "failed_post_commit"; "unknown:<n>" otherwise, Success
// included.
std::string transactionErrorReasonString(TransactionErrorReason reason);

struct TransactionOperationFailedError {
  bool shouldNotRetry = false;
  bool shouldNotRollback = false;
  base::Error errorCause;
  TransactionErrorReason shouldRaise = TransactionErrorReasonSuccess;
  TransactionErrorClass errorClass = TransactionErrorClassFailOther;

  bool Retry() const { return !shouldNotRetry; }
  bool Rollback() const { return !shouldNotRollback; }
  TransactionErrorReason ToRaise() const { return shouldRaise; }
  TransactionErrorClass ErrorClass() const { return errorClass; }
  const base::Error& InternalUnwrap() const { return errorCause; }

  std::string Error() const;
  // {"retry", "rollback", "raise" (the reason's text), "cause"}.
  void MarshalJSON(base::JsonWriter& w) const;
};

struct aggregateError {
  std::vector<base::Error> errors;
  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

struct writeWriteConflictError {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocumentKey;
  base::Error Source;
  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

struct basicRetypedError {
  base::Error ErrType;
  base::Error Source;
  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

struct forwardCompatError {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;
  std::string DocumentKey;
  std::string Error() const;
  void MarshalJSON(base::JsonWriter& w) const;
};

base::Error newTransactionOperationFailedError(TransactionOperationFailedError record);
base::Error newAggregateError(std::vector<base::Error> errors);
base::Error newWriteWriteConflictError(writeWriteConflictError record);
base::Error newBasicRetypedError(base::Error errType, base::Error source);
base::Error newForwardCompatError(forwardCompatError record);

// The operation-failed record of err itself (not of its chain); nullptr for any other error.
const TransactionOperationFailedError* asTransactionOperationFailedError(const base::Error& err);

// The JSON form of a cause: the error's own form when it has one that can be written, else its
// text as a JSON string; null for no error. Empty only when even the text cannot be written
// (logged as "Failed to marshal error: <err>").
std::string marshalErrorToJSON(const base::Error& err);
// The same, written into w (null where the text above is empty).
void writeErrorToJSON(base::JsonWriter& w, const base::Error& err);

}  // namespace quillon
