/*
 * Builds the engine's error values and renders them as text and JSON. A constructor renders the
 * record's text while the record is still whole, then moves the record into the base::Error as its
 * payload; the cause it passes along decides what base::Is can match. JSON works by recursion:
 * marshalErrorToJSON looks for a payload with a form of its own, base::Marshal runs that record's
 * MarshalJSON, and writeErrorToJSON calls back into marshalErrorToJSON for the causes, so nested
 * records come out as nested JSON.
 */
#include "quillon/transactions/error_transactions.h"

#include <fmt/format.h>

#include "quillon/core/error_records.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

std::string transactionErrorReasonString(TransactionErrorReason reason) {
  switch (reason) {
    case TransactionErrorReasonTransactionFailed:
      return "failed";
    case TransactionErrorReasonTransactionExpired:
      return "expired";
    case TransactionErrorReasonTransactionCommitAmbiguous:
      return "commit_ambiguous";
    case TransactionErrorReasonTransactionFailedPostCommit:
      return "failed_post_commit";
    default:
      return fmt::format("unknown:{}", static_cast<int>(reason));
  }
}

namespace {

// An empty source adds nothing, so the text has no dangling separator.
std::string withSource(std::string text, const base::Error& source) {
  if (source) text += " | " + source.Message();
  return text;
}

std::string location(const std::string& bucket, const std::string& scope, const std::string& collection,
                     const std::string& key) {
  return fmt::format("bucket:{}, scope:{}, collection:{}, key:{}", bucket, scope, collection, key);
}

// The records that write their own JSON form, of this engine and of the core client.
template <class... Records>
bool marshalOwn(const base::Error& err, std::string& out) {
  bool found = false;
  auto one = [&](const auto* record) {
    if (found || record == nullptr) return;
    // Set before marshalling, so a record that cannot be written ends the search with out still
    // empty, and the caller falls back to the error's text.
    found = true;
    if (base::Result<std::string> json = base::Marshal(*record)) out = std::move(*json);
  };
  (one(err.Payload<Records>()), ...);
  return found && !out.empty();
}

}  // namespace

std::string TransactionOperationFailedError::Error() const {
  // The fields store refusals while the text states permissions: shouldNotRetry true prints
  // shouldRetry:false. Reason and class appear as numbers here, so an expired reason reads
  // shouldRaise:2, where the JSON has "expired".
  return withSource(fmt::format("transaction operation failed | shouldRetry:{}, shouldRollback:{}, shouldRaise:{}, "
                                "class:{}",
                                !shouldNotRetry, !shouldNotRollback, static_cast<int>(shouldRaise),
                                static_cast<int>(errorClass)),
                    errorCause);
}

void TransactionOperationFailedError::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("retry").Bool(!shouldNotRetry);
  w.Key("rollback").Bool(!shouldNotRollback);
  w.Key("raise").String(transactionErrorReasonString(shouldRaise));
  w.Key("cause");
  writeErrorToJSON(w, errorCause);
  w.EndObject();
}

std::string aggregateError::Error() const {
  std::string s = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) s += ", ";
    s += errors[i].Message();
  }
  return s + "]";
}

void aggregateError::MarshalJSON(base::JsonWriter& w) const {
  w.BeginArray();
  for (const base::Error& e : errors) writeErrorToJSON(w, e);
  w.EndArray();
}

std::string writeWriteConflictError::Error() const {
  return withSource("write write conflict | " + location(BucketName, ScopeName, CollectionName, DocumentKey), Source);
}

void writeWriteConflictError::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("msg").String("write write conflict");
  w.Key("cause");
  writeErrorToJSON(w, Source);
  // Empty names are written too, unlike in forwardCompatError, so these four keys are present in
  // every object of this kind.
  w.Key("bucket").String(BucketName);
  w.Key("scope").String(ScopeName);
  w.Key("collection").String(CollectionName);
  w.Key("document_key").String(DocumentKey);
  w.EndObject();
}

std::string basicRetypedError::Error() const { return withSource(ErrType.Message(), Source); }

void basicRetypedError::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("msg").String(ErrType.Message());
  w.Key("cause");
  writeErrorToJSON(w, Source);
  w.EndObject();
}

std::string forwardCompatError::Error() const {
  return ErrForwardCompatibilityFailure.Message() + " | " +
         location(BucketName, ScopeName, CollectionName, DocumentKey);
}

void forwardCompatError::MarshalJSON(base::JsonWriter& w) const {
  w.BeginObject();
  // An empty part is left out of the JSON, though the text still shows it, as in "scope:,".
  if (!BucketName.empty()) w.Key("bucket").String(BucketName);
  if (!ScopeName.empty()) w.Key("scope").String(ScopeName);
  if (!CollectionName.empty()) w.Key("collection").String(CollectionName);
  if (!DocumentKey.empty()) w.Key("document_key").String(DocumentKey);
  w.Key("msg").String(ErrForwardCompatibilityFailure.Message());
  w.EndObject();
}

base::Error newTransactionOperationFailedError(TransactionOperationFailedError record) {
  // No cause in the chain: matching must not look into it.
  std::string text = record.Error();
  return base::Error::Typed(std::move(record), std::move(text));
}

base::Error newAggregateError(std::vector<base::Error> errors) {
  // Copied, not moved: the record keeps the members for JSON, and the wrapping error below needs
  // the same list for matching.
  aggregateError record{errors};
  std::string text = record.Error();
  base::Error e = base::Error::Wrapping(std::move(text), std::move(errors));
  return base::Error::Typed(std::move(record), e.Message(), e);
}

base::Error newWriteWriteConflictError(writeWriteConflictError record) {
  std::string text = record.Error();
  // The source first, so that Unwrap gives it; the value after it, so that Is finds both.
  std::vector<base::Error> causes;
  // Read before the record is moved away below. Without a source, ErrWriteWriteConflict is the
  // sole cause.
  if (record.Source) causes.push_back(record.Source);
  causes.push_back(ErrWriteWriteConflict);
  return base::Error::Typed(std::move(record), text, base::Error::Wrapping(text, std::move(causes)));
}

base::Error newBasicRetypedError(base::Error errType, base::Error source) {
  basicRetypedError record{errType, source};
  std::string text = record.Error();
  std::vector<base::Error> causes;
  // Source before type, so that unwrapping reaches the underlying error first; an empty one is
  // skipped and leaves no null cause in the chain.
  if (source) causes.push_back(source);
  if (errType) causes.push_back(errType);
  return base::Error::Typed(std::move(record), text, base::Error::Wrapping(text, std::move(causes)));
}

base::Error newForwardCompatError(forwardCompatError record) {
  std::string text = record.Error();
  return base::Error::Typed(std::move(record), std::move(text), ErrForwardCompatibilityFailure);
}

const TransactionOperationFailedError* asTransactionOperationFailedError(const base::Error& err) {
  return err.Payload<TransactionOperationFailedError>();
}

std::string marshalErrorToJSON(const base::Error& err) {
  if (!err) return "null";
  std::string out;
  // A new record type must be added to this list, or it is written as plain text when it is a
  // cause. A wrapper around one of these records has no such payload itself and also falls through
  // to the text below.
  if (marshalOwn<TransactionOperationFailedError, aggregateError, writeWriteConflictError, basicRetypedError,
                 forwardCompatError, KeyValueError, TimeoutError, QERVAError, AnalyticsError, ViewError, SearchError,
                 HTTPError>(err, out))
    return out;
  base::Result<std::string> text = base::Marshal(err.Message());
  if (!text) {
    LogExf(LogWarn, 0, "Failed to marshal error: {}", text.error());
    return "";
  }
  return std::move(*text);
}

void writeErrorToJSON(base::JsonWriter& w, const base::Error& err) {
  std::string json = marshalErrorToJSON(err);
  // A key may already be written, so a value must follow. Raw is used since the text is JSON
  // already and String would quote it again.
  if (json.empty())
    w.Null();
  else
    w.Raw(json);
}

}  // namespace quillon
