// The SDK's error catalogue: the values every SDK failure is, or wraps, and the retry reasons the
// SDK names.
//
// Callers classify a failure only by finding one of these values in its chain with base::Is, so
// the identity of each value is the SDK's error contract. 97 of the values are the core client's
// own objects under the SDK's names (references, bound at compile time, to quillon/core/errors.h): a
// failure made deep in the core client matches the same value as one the SDK makes, and no copy
// exists that could be read before it was made. ErrMutationTokenOutdated and
// ErrEventingFunctionDeployed refer to core values of another name. A value the core client lacks
// belongs in quillon/core/errors.h, not here; only the SDK's five own values are made in this file.
//
// The retry reasons are likewise the core client's records (quillon/core/retry_reason.h).
//
// Thread safety: every value is immutable; share freely.
#pragma once

#include "base/error.h"
#include "quillon/core/errors.h"
#include "quillon/core/retry_reason.h"

namespace plover {

// ---- The core client's values

// General.
inline constexpr const base::Error& ErrTimeout = quillon::ErrTimeout;
// The ampersand matters on each of these lines: &ErrRequestCanceled here and
// &quillon::ErrRequestCanceled are one address, which errors_test.cc compares. Without it the line
// would define a separate object, and that comparison would fail. A new reference also needs a row
// in that test and a higher core count.
inline constexpr const base::Error& ErrRequestCanceled = quillon::ErrRequestCanceled;
inline constexpr const base::Error& ErrInvalidArgument = quillon::ErrInvalidArgument;
inline constexpr const base::Error& ErrServiceNotAvailable = quillon::ErrServiceNotAvailable;
inline constexpr const base::Error& ErrInternalServerFailure = quillon::ErrInternalServerFailure;
// The message says more than the name: it goes on to list possible reasons and contains a
// typographic apostrophe in UTF-8, so it is not plain ASCII.
inline constexpr const base::Error& ErrAuthenticationFailure = quillon::ErrAuthenticationFailure;
inline constexpr const base::Error& ErrTemporaryFailure = quillon::ErrTemporaryFailure;
inline constexpr const base::Error& ErrParsingFailure = quillon::ErrParsingFailure;
inline constexpr const base::Error& ErrCasMismatch = quillon::ErrCasMismatch;
inline constexpr const base::Error& ErrBucketNotFound = quillon::ErrBucketNotFound;
inline constexpr const base::Error& ErrCollectionNotFound = quillon::ErrCollectionNotFound;
inline constexpr const base::Error& ErrEncodingFailure = quillon::ErrEncodingFailure;
inline constexpr const base::Error& ErrDecodingFailure = quillon::ErrDecodingFailure;
inline constexpr const base::Error& ErrUnsupportedOperation = quillon::ErrUnsupportedOperation;
// Wraps ErrTimeout, so base::Is(ErrAmbiguousTimeout, ErrTimeout) is true and the reverse is false.
// Code that treats the two kinds of timeout differently must test for this value or
// ErrUnambiguousTimeout before the general one, because a test for ErrTimeout accepts both.
inline constexpr const base::Error& ErrAmbiguousTimeout = quillon::ErrAmbiguousTimeout;
// Also wraps ErrTimeout, but is a sibling of ErrAmbiguousTimeout: a failure built around this one
// does not match that one. The link to ErrTimeout holds through the core client's TimeoutError
// record and a further base::Wrap.
inline constexpr const base::Error& ErrUnambiguousTimeout = quillon::ErrUnambiguousTimeout;
inline constexpr const base::Error& ErrFeatureNotAvailable = quillon::ErrFeatureNotAvailable;
inline constexpr const base::Error& ErrScopeNotFound = quillon::ErrScopeNotFound;
inline constexpr const base::Error& ErrIndexNotFound = quillon::ErrIndexNotFound;
inline constexpr const base::Error& ErrIndexExists = quillon::ErrIndexExists;
inline constexpr const base::Error& ErrRateLimitedFailure = quillon::ErrRateLimitedFailure;
inline constexpr const base::Error& ErrQuotaLimitedFailure = quillon::ErrQuotaLimitedFailure;
// An error value, distinct in type from CircuitBreakerOpenRetryReason below: this one is looked
// for in an error chain with base::Is, while the other is a record that carries retry rules.
inline constexpr const base::Error& ErrCircuitBreakerOpen = quillon::ErrCircuitBreakerOpen;
// Reads "queue overflowed" in messages, with no word in common with the name, so a search of logs
// for "overload" misses it.
inline constexpr const base::Error& ErrOverload = quillon::ErrOverload;

// Key-value.
inline constexpr const base::Error& ErrDocumentNotFound = quillon::ErrDocumentNotFound;
inline constexpr const base::Error& ErrDocumentUnretrievable = quillon::ErrDocumentUnretrievable;
inline constexpr const base::Error& ErrDocumentLocked = quillon::ErrDocumentLocked;
inline constexpr const base::Error& ErrDocumentNotLocked = quillon::ErrDocumentNotLocked;
inline constexpr const base::Error& ErrValueTooLarge = quillon::ErrValueTooLarge;
inline constexpr const base::Error& ErrDocumentExists = quillon::ErrDocumentExists;
inline constexpr const base::Error& ErrValueNotJSON = quillon::ErrValueNotJSON;
inline constexpr const base::Error& ErrDurabilityLevelNotAvailable = quillon::ErrDurabilityLevelNotAvailable;
inline constexpr const base::Error& ErrDurabilityImpossible = quillon::ErrDurabilityImpossible;
inline constexpr const base::Error& ErrDurabilityAmbiguous = quillon::ErrDurabilityAmbiguous;
inline constexpr const base::Error& ErrDurableWriteInProgress = quillon::ErrDurableWriteInProgress;
// The message joins the word that the name splits: "durable write recommit in progress". The value
// compares unequal to ErrDurableWriteInProgress.
inline constexpr const base::Error& ErrDurableWriteReCommitInProgress = quillon::ErrDurableWriteReCommitInProgress;
inline constexpr const base::Error& ErrMutationLost = quillon::ErrMutationLost;
// Callers see this name, but the message is the core value's own, "range scan vb-uuid mismatch". A
// core failure that wraps ErrRangeScanVbUUIDNotEqual therefore matches here without translation.
inline constexpr const base::Error& ErrMutationTokenOutdated = quillon::ErrRangeScanVbUUIDNotEqual;

// Sub-document.
inline constexpr const base::Error& ErrPathNotFound = quillon::ErrPathNotFound;
inline constexpr const base::Error& ErrPathMismatch = quillon::ErrPathMismatch;
inline constexpr const base::Error& ErrPathInvalid = quillon::ErrPathInvalid;
inline constexpr const base::Error& ErrPathTooBig = quillon::ErrPathTooBig;
inline constexpr const base::Error& ErrPathTooDeep = quillon::ErrPathTooDeep;
// One of three values about excess depth, with ErrPathTooDeep above and ErrDocumentTooDeep further
// down. They compare unequal, and only the last is made by the SDK.
inline constexpr const base::Error& ErrValueTooDeep = quillon::ErrValueTooDeep;
inline constexpr const base::Error& ErrValueInvalid = quillon::ErrValueInvalid;
inline constexpr const base::Error& ErrDocumentNotJSON = quillon::ErrDocumentNotJSON;
inline constexpr const base::Error& ErrNumberTooBig = quillon::ErrNumberTooBig;
inline constexpr const base::Error& ErrDeltaInvalid = quillon::ErrDeltaInvalid;
inline constexpr const base::Error& ErrPathExists = quillon::ErrPathExists;
inline constexpr const base::Error& ErrXattrUnknownMacro = quillon::ErrXattrUnknownMacro;
inline constexpr const base::Error& ErrXattrInvalidFlagCombo = quillon::ErrXattrInvalidFlagCombo;
inline constexpr const base::Error& ErrXattrInvalidKeyCombo = quillon::ErrXattrInvalidKeyCombo;
inline constexpr const base::Error& ErrXattrUnknownVirtualAttribute = quillon::ErrXattrUnknownVirtualAttribute;
inline constexpr const base::Error& ErrXattrCannotModifyVirtualAttribute =
    quillon::ErrXattrCannotModifyVirtualAttribute;
inline constexpr const base::Error& ErrXattrInvalidOrder = quillon::ErrXattrInvalidOrder;

// Query, analytics and views.
inline constexpr const base::Error& ErrPlanningFailure = quillon::ErrPlanningFailure;
inline constexpr const base::Error& ErrIndexFailure = quillon::ErrIndexFailure;
inline constexpr const base::Error& ErrPreparedStatementFailure = quillon::ErrPreparedStatementFailure;
inline constexpr const base::Error& ErrCompilationFailure = quillon::ErrCompilationFailure;
inline constexpr const base::Error& ErrJobQueueFull = quillon::ErrJobQueueFull;
inline constexpr const base::Error& ErrDatasetNotFound = quillon::ErrDatasetNotFound;
inline constexpr const base::Error& ErrDataverseNotFound = quillon::ErrDataverseNotFound;
inline constexpr const base::Error& ErrDatasetExists = quillon::ErrDatasetExists;
inline constexpr const base::Error& ErrDataverseExists = quillon::ErrDataverseExists;
inline constexpr const base::Error& ErrLinkNotFound = quillon::ErrLinkNotFound;
inline constexpr const base::Error& ErrViewNotFound = quillon::ErrViewNotFound;
inline constexpr const base::Error& ErrDesignDocumentNotFound = quillon::ErrDesignDocumentNotFound;

// Management.
inline constexpr const base::Error& ErrCollectionExists = quillon::ErrCollectionExists;
inline constexpr const base::Error& ErrScopeExists = quillon::ErrScopeExists;
inline constexpr const base::Error& ErrUserNotFound = quillon::ErrUserNotFound;
inline constexpr const base::Error& ErrGroupNotFound = quillon::ErrGroupNotFound;
inline constexpr const base::Error& ErrBucketExists = quillon::ErrBucketExists;
inline constexpr const base::Error& ErrUserExists = quillon::ErrUserExists;
inline constexpr const base::Error& ErrBucketNotFlushable = quillon::ErrBucketNotFlushable;

// Eventing.
inline constexpr const base::Error& ErrEventingFunctionNotFound = quillon::ErrEventingFunctionNotFound;
inline constexpr const base::Error& ErrEventingFunctionNotDeployed = quillon::ErrEventingFunctionNotDeployed;
inline constexpr const base::Error& ErrEventingFunctionCompilationFailure =
    quillon::ErrEventingFunctionCompilationFailure;
inline constexpr const base::Error& ErrEventingFunctionIdenticalKeyspace =
    quillon::ErrEventingFunctionIdenticalKeyspace;
inline constexpr const base::Error& ErrEventingFunctionNotBootstrapped = quillon::ErrEventingFunctionNotBootstrapped;
// The core value is named for the function not being undeployed, and its message says so:
// "eventing function not undeployed". Binding this name to the core's
// ErrEventingFunctionNotDeployed by mistake would still compile, since the references share one
// type; the address check in the test would catch it.
inline constexpr const base::Error& ErrEventingFunctionDeployed = quillon::ErrEventingFunctionNotUndeployed;

// Transactions.
inline constexpr const base::Error& ErrOther = quillon::ErrOther;
// This and ErrAmbiguous add a word in their messages, "transient error" and "ambiguous error".
// ErrAmbiguous is a different value from ErrAmbiguousTimeout.
inline constexpr const base::Error& ErrTransient = quillon::ErrTransient;
inline constexpr const base::Error& ErrAmbiguous = quillon::ErrAmbiguous;
inline constexpr const base::Error& ErrWriteWriteConflict = quillon::ErrWriteWriteConflict;
inline constexpr const base::Error& ErrHard = quillon::ErrHard;
inline constexpr const base::Error& ErrAtrFull = quillon::ErrAtrFull;
inline constexpr const base::Error& ErrAttemptExpired = quillon::ErrAttemptExpired;
inline constexpr const base::Error& ErrAtrNotFound = quillon::ErrAtrNotFound;
inline constexpr const base::Error& ErrAtrEntryNotFound = quillon::ErrAtrEntryNotFound;
inline constexpr const base::Error& ErrDocAlreadyInTransaction = quillon::ErrDocAlreadyInTransaction;
inline constexpr const base::Error& ErrTransactionAbortedExternally = quillon::ErrTransactionAbortedExternally;
// The general value behind ErrCommitNotPermitted and ErrRollbackNotPermitted, which both match it
// through base::Is. Test for those two first where the difference matters.
inline constexpr const base::Error& ErrPreviousOperationFailed = quillon::ErrPreviousOperationFailed;
inline constexpr const base::Error& ErrForwardCompatibilityFailure = quillon::ErrForwardCompatibilityFailure;
inline constexpr const base::Error& ErrIllegalState = quillon::ErrIllegalState;
inline constexpr const base::Error& ErrConcurrentOperationsDetectedOnSameDocument =
    quillon::ErrConcurrentOperationsDetectedOnSameDocument;
inline constexpr const base::Error& ErrCommitNotPermitted = quillon::ErrCommitNotPermitted;
// Matches ErrPreviousOperationFailed too, as ErrCommitNotPermitted does, yet the two remain
// distinct values; their messages differ only in the first word, "rollback" or "commit".
inline constexpr const base::Error& ErrRollbackNotPermitted = quillon::ErrRollbackNotPermitted;

// ---- The SDK's own values

inline const base::Error ErrAnalyticsLinkExists = base::Error::New("analytics clink already exists");
// Made here, so it needs inline: all files that include the header then share one object. With
// const alone, each file would have its own object from its own call to New. Objects at namespace
// scope defined after the include in the same file are initialised after these values, so they may
// read them.
inline const base::Error ErrNoResult = base::Error::New("no result was available");
// The one SDK-made value whose text follows from its name by the test's naming rule. If the text
// changes, its row in errors_test.cc must state the new one.
inline const base::Error ErrDocumentTooDeep = base::Error::New("document too deep");
// The SDK's own: the core client's ErrShutdown is a different condition (a closed connection).
inline const base::Error ErrShutdown = base::Error::New("cluster closed");
inline const base::Error ErrAttemptNotFoundOnQuery = base::Error::New("transactionAttempt not found on query");

// ---- Retry reasons: the core client's records

inline constexpr const quillon::RetryReason& UnknownRetryReason = quillon::UnknownRetryReason;
// A retry reason reached through either namespace is the same record, so its address is the same
// too. This one allows the retry of a request that is not idempotent, but does not ask for a retry
// in every case.
inline constexpr const quillon::RetryReason& SocketNotAvailableRetryReason = quillon::SocketNotAvailableRetryReason;
inline constexpr const quillon::RetryReason& ServiceNotAvailableRetryReason = quillon::ServiceNotAvailableRetryReason;
inline constexpr const quillon::RetryReason& NodeNotAvailableRetryReason = quillon::NodeNotAvailableRetryReason;
// One of three reasons with AlwaysRetry set, along with KVCollectionOutdatedRetryReason and
// NotReadyRetryReason; all three also allow the retry of requests that are not idempotent.
inline constexpr const quillon::RetryReason& KVNotMyVBucketRetryReason = quillon::KVNotMyVBucketRetryReason;
inline constexpr const quillon::RetryReason& KVCollectionOutdatedRetryReason =
    quillon::KVCollectionOutdatedRetryReason;
inline constexpr const quillon::RetryReason& KVErrMapRetryReason = quillon::KVErrMapRetryReason;
inline constexpr const quillon::RetryReason& KVLockedRetryReason = quillon::KVLockedRetryReason;
inline constexpr const quillon::RetryReason& KVTemporaryFailureRetryReason = quillon::KVTemporaryFailureRetryReason;
inline constexpr const quillon::RetryReason& KVSyncWriteInProgressRetryReason =
    quillon::KVSyncWriteInProgressRetryReason;
inline constexpr const quillon::RetryReason& KVSyncWriteRecommitInProgressRetryReason =
    quillon::KVSyncWriteRecommitInProgressRetryReason;
inline constexpr const quillon::RetryReason& ServiceResponseCodeIndicatedRetryReason =
    quillon::ServiceResponseCodeIndicatedRetryReason;
// Does not allow the retry of a request that is not idempotent; UnknownRetryReason is the only
// other reason here that refuses it. Reporting another reason in place of either would change
// which requests may be retried.
inline constexpr const quillon::RetryReason& SocketCloseInFlightRetryReason = quillon::SocketCloseInFlightRetryReason;
inline constexpr const quillon::RetryReason& CircuitBreakerOpenRetryReason = quillon::CircuitBreakerOpenRetryReason;
inline constexpr const quillon::RetryReason& QueryIndexNotFoundRetryReason = quillon::QueryIndexNotFoundRetryReason;
inline constexpr const quillon::RetryReason& QueryPreparedStatementFailureRetryReason =
    quillon::QueryPreparedStatementFailureRetryReason;
inline constexpr const quillon::RetryReason& AnalyticsTemporaryFailureRetryReason =
    quillon::AnalyticsTemporaryFailureRetryReason;
inline constexpr const quillon::RetryReason& SearchTooManyRequestsRetryReason =
    quillon::SearchTooManyRequestsRetryReason;
// Named without the RetryReason ending that the other records carry, though its type is the same.
inline constexpr const quillon::RetryReason& QueryErrorRetryable = quillon::QueryErrorRetryable;
inline constexpr const quillon::RetryReason& NotReadyRetryReason = quillon::NotReadyRetryReason;

}  // namespace plover
