// The core client's error vocabulary: the public values callers test for, the key-value status
// and stream-end errors, the small wrapper kinds and the internal twins the package hands out.
//
// - Public values (ErrX) are compared by identity through the chain: base::Is(err, ErrTimeout).
// - The package never returns a public value itself but its twin (errX): an error with the same
//   text that wraps the public value. A twin is never equal to its public value; base::Is finds
//   the public value by unwrapping. Returning the twin keeps callers from comparing with ==.
// - One status error exists per registered key-value status (62 of them), text = the status's
//   text. A status without one gets a fresh unknownKvStatusCodeError per response, so two of
//   them for one status are distinct values.
// - The kinds (ncError, wrappedError, dwError, SubDocumentError, unknownKvStatusCodeError) are
//   typed payloads: base::As<dwError>(err) finds one in a chain, and the JSON renderings of
//   error_records.h tell them apart.
//
// Initialisation: every value here is an inline variable, so a file that uses one in its own
// static initialiser (having included this header) sees it initialised first. The status and
// stream-end tables are built by one function-local initialiser on first use, whatever the order
// in which files initialise.
// Thread safety: all values and both tables are immutable after initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "quillon/memd/enums.h"
#include "quillon/memd/status.h"

namespace quillon {

// ---- Kinds

// The internal twin of a public value: text and chain of its inner error.
struct ncError {
  // MakeError copies this into the chain, and Error() reads it for the text, so one field decides
  // both what base::Is can find and what is printed. The twins below fill it with a public value
  // defined further up.
  base::Error InnerError;
  // Adds nothing to the text, so a twin cannot be told from its public value in a log line:
  // errTimeout and ErrTimeout both read "operation has timed out". Only identity or
  // base::As<ncError> separates them.
  std::string Error() const { return InnerError.Message(); }
};

// "<Message>: <inner text>".
struct wrappedError {
  // Declared before InnerError, the reverse of dwError. wrapError initialises by position, so its
  // braces follow this order, and the JSON rendering of this kind puts Message first as well.
  std::string Message;
  base::Error InnerError;
  std::string Error() const;
};

// The message alone, unwrapping to the inner error.
struct dwError {
  // Still reachable through base::Is and base::As although the text never mentions it. Callers
  // that test for ErrTimeout depend on this link when they receive an ambiguous or unambiguous
  // timeout.
  base::Error InnerError;
  std::string Message;
  // Leaves out the inner text: the ambiguous timeout prints "ambiguous timeout" and not "operation
  // has timed out". To have both in the text, wrapError is the kind to use.
  std::string Error() const { return Message; }
};

// The failure of one operation of a multi-operation sub-document request.
struct SubDocumentError {
  base::Error InnerError;
  // Printed and serialised exactly as stored, with no range check. The default 0 looks like a real
  // position, so a creator that does not set it reports index 0. An Index of 1 around
  // errPathNotFound prints "sub-document error at index 1: path not found".
  int Index = 0;
  std::string Error() const;
};

// A status that has no registered status error; its text is the status's text.
struct unknownKvStatusCodeError {
  // The kind carries no InnerError, so a chain ends here and base::Is matches none of the public
  // values through it. Code that needs the number fetches the payload with base::As and reads this
  // field.
  memd::StatusCode code = memd::StatusSuccess;
  // Uses the same memd::String as the registered status errors, so the text does not reveal
  // whether a status had a table entry. The kind does: a registered error is a plain value without
  // this payload.
  std::string Error() const { return memd::String(code); }
};

// The error value of a kind or record: its text from Error(), unwrapping to its InnerError.
template <class R>
base::Error MakeError(R record) {
  base::Error inner;
  // Decided at compile time from the type alone: any struct with a member of this name is
  // unwrapped, so renaming InnerError in a record would still compile here and silently cut its
  // chain. The assignment copies, because the payload needs its own InnerError later for Error().
  if constexpr (requires { record.InnerError; }) inner = record.InnerError;
  // The copy above has to come first: the record is moved from here, and its InnerError would no
  // longer be dependable afterwards.
  return base::Error::From(std::move(record), std::move(inner));
}

// By reference: the hundred twins below then initialise without a temporary copy to destroy.
base::Error newNcError(const base::Error& inner);
// The parameters run error first, message second, while the struct's fields run the other way; the
// function does the swap. Each call yields a new value, so two wrappings of the same error with
// the same message are different under identity comparison.
base::Error wrapError(base::Error err, std::string message);
// Takes its parameters in the same order as wrapError, so exchanging one call for the other
// compiles and keeps the chain, but drops the inner error's text from the message and changes the
// kind that base::As finds.
base::Error newDwError(base::Error inner, std::string message);

// ---- The status and stream-end tables (statusCodeErrorMap, streamEndErrorMap)

// The registered status error of a status; nil when it has none.
base::Error registeredKvStatusError(memd::StatusCode status);
// The statuses in the order they were registered.
std::vector<memd::StatusCode> registeredKvStatuses();
// The registered stream-end error of a reason; nil when it has none.
base::Error registeredStreamEndError(memd::StreamEndStatus reason);

// The error of a response's status: the registered status error, else a new
// unknownKvStatusCodeError.
base::Error getKvStatusCodeError(memd::StatusCode status);

// ---- Public plain values

// Connection, agent and request.
inline const base::Error ErrNoSupportedMechanisms = base::Error::New("no supported authentication mechanisms");
// Each New makes its own identity, and the text plays no part in base::Is. A second value with
// this same text would not match this one, and changing the text does not affect callers that
// compare with base::Is, though it does change logs and the JSON forms that quote it.
inline const base::Error ErrBadHosts = base::Error::New("failed to connect to any of the specified hosts");
inline const base::Error ErrProtocol = base::Error::New("failed to parse server response");
inline const base::Error ErrNoReplicas = base::Error::New("no replicas responded in time");
inline const base::Error ErrCliInternalError = base::Error::New("client internal error");
inline const base::Error ErrInvalidCredentials = base::Error::New("an invalid set of credentials was provided");
inline const base::Error ErrInvalidServer = base::Error::New("specific server is invalid");
inline const base::Error ErrInvalidVBucket = base::Error::New("specific vbucket index is invalid");
inline const base::Error ErrInvalidReplica = base::Error::New("specific server index is invalid");
inline const base::Error ErrInvalidService = base::Error::New("invalid service");
inline const base::Error ErrInvalidCertificate = base::Error::New("certificate is invalid");
inline const base::Error ErrCollectionsUnsupported = base::Error::New("collections are not enabled");
inline const base::Error ErrBucketAlreadySelected = base::Error::New("bucket already selected");
inline const base::Error ErrShutdown = base::Error::New("connection shut down");
inline const base::Error ErrOverload = base::Error::New("queue overflowed");
inline const base::Error ErrGCCCPInUse =
    base::Error::New("connected via gcccp, kv operations are not supported, open a bucket first");
// Not linked to ErrMemdNotMyVBucket, the error registered for the status of that name. base::Is
// with one does not find the other unless a chain holds both, so the level at which an error is
// tested decides which of the two to name.
inline const base::Error ErrNotMyVBucket = base::Error::New("not my vbucket");
inline const base::Error ErrForcedReconnect = base::Error::New("forced reconnect");
inline const base::Error ErrServerGroupMismatch =
    base::Error::New("vbucket id does not have any replica in requested server group");
inline const base::Error ErrVantrel = base::Error::New("vantrel error");
inline const base::Error ErrAuthStale = base::Error::New("authentication stale");
// Has to stay above ErrAmbiguousTimeout and ErrUnambiguousTimeout, which copy it while they
// initialise; inline variables in one header initialise in the order they are written. Testing for
// this value also catches both of those, since they unwrap to it.
inline const base::Error ErrTimeout = base::Error::New("operation has timed out");
inline const base::Error ErrRequestCanceled = base::Error::New("request canceled");
inline const base::Error ErrInvalidArgument = base::Error::New("invalid argument");
inline const base::Error ErrServiceNotAvailable = base::Error::New("service not available");
inline const base::Error ErrInternalServerFailure = base::Error::New("internal server failure");
// The apostrophe in the second literal is U+2019, not the ASCII character, so a search for the
// ASCII spelling does not find this text. The two literals are joined, and the space after
// "bucket" belongs to the first.
inline const base::Error ErrAuthenticationFailure =
    base::Error::New("authentication failure - possible reasons - incorrect authentication configuration, bucket "
                     "doesn\u2019t exist or bucket may be hibernated");
inline const base::Error ErrTemporaryFailure = base::Error::New("temporary failure");
inline const base::Error ErrParsingFailure = base::Error::New("parsing failure");
inline const base::Error ErrMemdClientClosed = base::Error::New("memdclient closed");
inline const base::Error ErrRequestAlreadyDispatched = base::Error::New("request already dispatched");
inline const base::Error ErrBusy = base::Error::New("busy");
inline const base::Error ErrCasMismatch = base::Error::New("cas mismatch");
inline const base::Error ErrBucketNotFound = base::Error::New("bucket not found");
inline const base::Error ErrCollectionNotFound = base::Error::New("collection not found");
inline const base::Error ErrEncodingFailure = base::Error::New("encoding failure");
inline const base::Error ErrDecodingFailure = base::Error::New("decoding failure");
inline const base::Error ErrUnsupportedOperation = base::Error::New("unsupported operation");
inline const base::Error ErrFeatureNotAvailable = base::Error::New("feature is not available");
inline const base::Error ErrScopeNotFound = base::Error::New("scope not found");
inline const base::Error ErrIndexNotFound = base::Error::New("index not found");
inline const base::Error ErrIndexExists = base::Error::New("index exists");
// Says nothing about which limit was hit. The finer status errors further down, such as
// ErrMemdRateLimitedMaxCommands, are separate values and do not unwrap to this one.
inline const base::Error ErrRateLimitedFailure = base::Error::New("rate limited failure");
inline const base::Error ErrQuotaLimitedFailure = base::Error::New("quota limited failure");
inline const base::Error ErrConnectionIDInvalid = base::Error::New("connection id unknown");
inline const base::Error ErrCircuitBreakerOpen = base::Error::New("circuit breaker open");
inline const base::Error ErrStreamIDNotEnabled = base::Error::New("stream IDs have not been enabled on this stream");
inline const base::Error ErrDCPStreamIDInvalid = base::Error::New("stream ID invalid");

// Documents and key-value data.
inline const base::Error ErrNotStored = base::Error::New("document was not stored");
// When a KeyValueError holds errDocumentNotFound, base::Is passes the record and the twin before
// it reaches this value. ErrMemdKeyNotFound, the registered status error, is a different value and
// not part of that chain.
inline const base::Error ErrDocumentNotFound = base::Error::New("document not found");
inline const base::Error ErrDocumentUnretrievable = base::Error::New("document unretrievable");
inline const base::Error ErrDocumentLocked = base::Error::New("document locked");
inline const base::Error ErrDocumentNotLocked = base::Error::New("document not locked");
inline const base::Error ErrValueTooLarge = base::Error::New("value too large");
inline const base::Error ErrDocumentExists = base::Error::New("document exists");
inline const base::Error ErrValueNotJSON = base::Error::New("value not json");
inline const base::Error ErrDurabilityLevelNotAvailable = base::Error::New("durability level not available");
inline const base::Error ErrDurabilityImpossible = base::Error::New("durability impossible");
inline const base::Error ErrDurabilityAmbiguous = base::Error::New("durability ambiguous");
inline const base::Error ErrDurableWriteInProgress = base::Error::New("durable write in progress");
inline const base::Error ErrDurableWriteReCommitInProgress = base::Error::New("durable write recommit in progress");
inline const base::Error ErrMutationLost = base::Error::New("mutation lost");
// Carries no position. Wrapping the twin in a SubDocumentError adds it, with Index naming the
// failed operation, and base::Is still reaches this value through both links.
inline const base::Error ErrPathNotFound = base::Error::New("path not found");
inline const base::Error ErrPathMismatch = base::Error::New("path mismatch");
inline const base::Error ErrPathInvalid = base::Error::New("path invalid");
inline const base::Error ErrPathTooBig = base::Error::New("path too big");
inline const base::Error ErrPathTooDeep = base::Error::New("path too deep");
inline const base::Error ErrValueTooDeep = base::Error::New("value too deep");
inline const base::Error ErrValueInvalid = base::Error::New("value invalid");
inline const base::Error ErrDocumentNotJSON = base::Error::New("document not json");
inline const base::Error ErrNumberTooBig = base::Error::New("number too big");
inline const base::Error ErrDeltaInvalid = base::Error::New("delta invalid");
inline const base::Error ErrPathExists = base::Error::New("path exists");
inline const base::Error ErrXattrUnknownMacro = base::Error::New("xattr unknown macro");
inline const base::Error ErrXattrInvalidFlagCombo = base::Error::New("xattr invalid flag combination");
inline const base::Error ErrXattrInvalidKeyCombo = base::Error::New("xattr invalid key combination");
inline const base::Error ErrXattrUnknownVirtualAttribute = base::Error::New("xattr unknown virtual attribute");
inline const base::Error ErrXattrCannotModifyVirtualAttribute =
    base::Error::New("xattr cannot modify virtual attribute");
inline const base::Error ErrXattrInvalidOrder = base::Error::New("xattr invalid order");
inline const base::Error ErrDocumentAlreadyAlive = base::Error::New("document already alive");
inline const base::Error ErrRangeScanCancelled = base::Error::New("range scan cancelled");
// This and ErrRangeScanComplete are ordinary non-nil errors, so a bare check for an error treats
// them like a failure; code for which they mean progress or a normal end has to test for them by
// identity first.
inline const base::Error ErrRangeScanMore = base::Error::New("range scan more");
inline const base::Error ErrRangeScanComplete = base::Error::New("range scan complete");
inline const base::Error ErrRangeScanVbUUIDNotEqual = base::Error::New("range scan vb-uuid mismatch");

// Query, analytics and views.
inline const base::Error ErrPlanningFailure = base::Error::New("planning failure");
inline const base::Error ErrIndexFailure = base::Error::New("index failure");
inline const base::Error ErrPreparedStatementFailure = base::Error::New("prepared statement failure");
inline const base::Error ErrDMLFailure =
    base::Error::New("data service returned an error during execution of DML statement");
inline const base::Error ErrCompilationFailure = base::Error::New("compilation failure");
inline const base::Error ErrJobQueueFull = base::Error::New("job queue full");
inline const base::Error ErrDatasetNotFound = base::Error::New("dataset not found");
inline const base::Error ErrDataverseNotFound = base::Error::New("dataverse not found");
inline const base::Error ErrDatasetExists = base::Error::New("dataset exists");
inline const base::Error ErrDataverseExists = base::Error::New("dataverse exists");
inline const base::Error ErrLinkNotFound = base::Error::New("link not found");
inline const base::Error ErrViewNotFound = base::Error::New("view not found");
inline const base::Error ErrDesignDocumentNotFound = base::Error::New("design document not found");

// Management (no twins).
inline const base::Error ErrCollectionExists = base::Error::New("collection exists");
// The values of this group lack an errX counterpart, so nothing in this header wraps them.
// base::Is accepts the value itself as well as a chain that ends in it, so a test against
// ErrScopeExists is written like any other.
inline const base::Error ErrScopeExists = base::Error::New("scope exists");
inline const base::Error ErrUserNotFound = base::Error::New("user not found");
inline const base::Error ErrGroupNotFound = base::Error::New("group not found");
inline const base::Error ErrBucketExists = base::Error::New("bucket exists");
inline const base::Error ErrUserExists = base::Error::New("user exists");
inline const base::Error ErrBucketNotFlushable = base::Error::New("bucket not flushable");
inline const base::Error ErrEventingFunctionNotFound = base::Error::New("eventing function not found");
inline const base::Error ErrEventingFunctionNotDeployed = base::Error::New("eventing function not deployed");
inline const base::Error ErrEventingFunctionCompilationFailure =
    base::Error::New("eventing function compilation failure");
inline const base::Error ErrEventingFunctionIdenticalKeyspace =
    base::Error::New("eventing function identical keyspace");
inline const base::Error ErrEventingFunctionNotBootstrapped = base::Error::New("eventing function not bootstrapped");
inline const base::Error ErrEventingFunctionNotUndeployed = base::Error::New("eventing function not undeployed");

// Transactions (no twins).
inline const base::Error ErrNoAttempt = base::Error::New("attempt was not started");
inline const base::Error ErrOther = base::Error::New("other error");
inline const base::Error ErrTransient = base::Error::New("transient error");
inline const base::Error ErrWriteWriteConflict = base::Error::New("write write conflict");
inline const base::Error ErrHard = base::Error::New("hard");
inline const base::Error ErrAmbiguous = base::Error::New("ambiguous error");
inline const base::Error ErrAtrFull = base::Error::New("atr full");
// Does not unwrap to ErrTimeout, so a test for timeouts misses an expired attempt; both need their
// own check where both can occur.
inline const base::Error ErrAttemptExpired = base::Error::New("attempt expired");
inline const base::Error ErrAtrNotFound = base::Error::New("atr not found");
inline const base::Error ErrAtrEntryNotFound = base::Error::New("atr entry not found");
inline const base::Error ErrDocAlreadyInTransaction = base::Error::New("doc already in transaction");
inline const base::Error ErrIllegalState = base::Error::New("illegal State");
inline const base::Error ErrTransactionAbortedExternally = base::Error::New("transaction aborted externally");
// Inner error of ErrCommitNotPermitted and ErrRollbackNotPermitted, so it has to be initialised
// before them and stays above them. A handler that checks for this value first also catches those
// two; test for the narrower ones before it.
inline const base::Error ErrPreviousOperationFailed = base::Error::New("previous operation failed");
inline const base::Error ErrForwardCompatibilityFailure = base::Error::New("forward compatibility error");
inline const base::Error ErrConcurrentOperationsDetectedOnSameDocument =
    base::Error::New("concurrent Key-Value operations on the same document have been detected, which is an application "
                     "error");

// ---- Public values that are not plain errors

// The platform's end-of-stream error itself, what a connection read returns at end of stream.
inline const base::Error& ErrSocketClosed = base::ErrEOF;
// The one public value here made with wrapError, so its text continues after the message with a
// colon and the text of base::DeadlineExceeded. It unwraps to that value and not to ErrTimeout, so
// a check for ErrTimeout does not cover an operation that was held back for this reason.
inline const base::Error ErrDeadlineWouldBeExceeded =
    wrapError(base::DeadlineExceeded, "operation not sent to server, as Timeout would be exceeded");
// Made once and shared: base::Is(err, ErrAmbiguousTimeout) matches only chains that contain this
// very value. Another newDwError(ErrTimeout, "ambiguous timeout") would match ErrTimeout but not
// this.
inline const base::Error ErrAmbiguousTimeout = newDwError(ErrTimeout, "ambiguous timeout");
// A sibling of ErrAmbiguousTimeout, not a parent or child: neither is found through the other, and
// ErrTimeout is what they have in common. Code that tests only for ErrTimeout loses the
// distinction.
inline const base::Error ErrUnambiguousTimeout = newDwError(ErrTimeout, "unambiguous timeout");
// The failure that led to this state is not in the chain, only the general
// ErrPreviousOperationFailed; the message describes the refused step alone.
inline const base::Error ErrCommitNotPermitted =
    newDwError(ErrPreviousOperationFailed, "commit is not allowed in the current transaction state");
inline const base::Error ErrRollbackNotPermitted =
    newDwError(ErrPreviousOperationFailed, "rollback is not allowed in the current transaction state");

// ---- Key-value status errors

inline const base::Error ErrMemdKeyNotFound = registeredKvStatusError(memd::StatusKeyNotFound);
// Filled by a table lookup, whose first call builds the tables, so this group does not depend on
// another file's static initialisation having run. A status taken out of the tables would leave
// its constant nil without any message at start-up, so the registrations in errors.cc and this
// list have to change together.
inline const base::Error ErrMemdKeyExists = registeredKvStatusError(memd::StatusKeyExists);
inline const base::Error ErrMemdTooBig = registeredKvStatusError(memd::StatusTooBig);
inline const base::Error ErrMemdInvalidArgs = registeredKvStatusError(memd::StatusInvalidArgs);
inline const base::Error ErrMemdNotStored = registeredKvStatusError(memd::StatusNotStored);
inline const base::Error ErrMemdBadDelta = registeredKvStatusError(memd::StatusBadDelta);
inline const base::Error ErrMemdNotMyVBucket = registeredKvStatusError(memd::StatusNotMyVBucket);
inline const base::Error ErrMemdNoBucket = registeredKvStatusError(memd::StatusNoBucket);
inline const base::Error ErrMemdLocked = registeredKvStatusError(memd::StatusLocked);
inline const base::Error ErrMemdConfigOnly = registeredKvStatusError(memd::StatusConfigOnly);
inline const base::Error ErrMemdNotLocked = registeredKvStatusError(memd::StatusNotLocked);
inline const base::Error ErrMemdAuthStale = registeredKvStatusError(memd::StatusAuthStale);
inline const base::Error ErrMemdAuthError = registeredKvStatusError(memd::StatusAuthError);
// An ordinary table lookup, so getKvStatusCodeError gives an error for this status as for any
// other. Code that expects a continued exchange has to recognise it before treating the response
// as failed.
inline const base::Error ErrMemdAuthContinue = registeredKvStatusError(memd::StatusAuthContinue);
inline const base::Error ErrMemdRangeError = registeredKvStatusError(memd::StatusRangeError);
inline const base::Error ErrMemdRollback = registeredKvStatusError(memd::StatusRollback);
inline const base::Error ErrMemdAccessError = registeredKvStatusError(memd::StatusAccessError);
inline const base::Error ErrMemdNotInitialized = registeredKvStatusError(memd::StatusNotInitialized);
// The rate-limit statuses each have their own value with no common inner error. A test for the
// whole group has to list them, or the errors have to be translated to a shared value such as
// ErrRateLimitedFailure first.
inline const base::Error ErrMemdRateLimitedNetworkIngress =
    registeredKvStatusError(memd::StatusRateLimitedNetworkIngress);
inline const base::Error ErrMemdRateLimitedNetworkEgress =
    registeredKvStatusError(memd::StatusRateLimitedNetworkEgress);
inline const base::Error ErrMemdRateLimitedMaxConnections =
    registeredKvStatusError(memd::StatusRateLimitedMaxConnections);
inline const base::Error ErrMemdRateLimitedMaxCommands = registeredKvStatusError(memd::StatusRateLimitedMaxCommands);
inline const base::Error ErrMemdRateLimitedScopeSizeLimitExceeded =
    registeredKvStatusError(memd::StatusRateLimitedScopeSizeLimitExceeded);
inline const base::Error ErrMemdUnknownCommand = registeredKvStatusError(memd::StatusUnknownCommand);
inline const base::Error ErrMemdOutOfMemory = registeredKvStatusError(memd::StatusOutOfMemory);
inline const base::Error ErrMemdNotSupported = registeredKvStatusError(memd::StatusNotSupported);
inline const base::Error ErrMemdInternalError = registeredKvStatusError(memd::StatusInternalError);
inline const base::Error ErrMemdBusy = registeredKvStatusError(memd::StatusBusy);
inline const base::Error ErrMemdTmpFail = registeredKvStatusError(memd::StatusTmpFail);
// The constant says NotFound where the status says Unknown; the printed text follows the status,
// since it comes from memd::String. The public ErrCollectionNotFound is a separate value that this
// one does not unwrap to.
inline const base::Error ErrMemdCollectionNotFound = registeredKvStatusError(memd::StatusCollectionUnknown);
inline const base::Error ErrMemdScopeNotFound = registeredKvStatusError(memd::StatusScopeUnknown);
inline const base::Error ErrMemdDCPStreamIDInvalid = registeredKvStatusError(memd::StatusDCPStreamIDInvalid);
inline const base::Error ErrMemdDurabilityInvalidLevel = registeredKvStatusError(memd::StatusDurabilityInvalidLevel);
inline const base::Error ErrMemdDurabilityImpossible = registeredKvStatusError(memd::StatusDurabilityImpossible);
inline const base::Error ErrMemdSyncWriteInProgess = registeredKvStatusError(memd::StatusSyncWriteInProgress);
inline const base::Error ErrMemdSyncWriteAmbiguous = registeredKvStatusError(memd::StatusSyncWriteAmbiguous);
inline const base::Error ErrMemdSyncWriteReCommitInProgress =
    registeredKvStatusError(memd::StatusSyncWriteReCommitInProgress);
inline const base::Error ErrMemdRangeScanCancelled = registeredKvStatusError(memd::StatusRangeScanCancelled);
inline const base::Error ErrMemdRangeScanMore = registeredKvStatusError(memd::StatusRangeScanMore);
inline const base::Error ErrMemdRangeScanComplete = registeredKvStatusError(memd::StatusRangeScanComplete);
inline const base::Error ErrMemdRangeScanVbUUIDNotEqual = registeredKvStatusError(memd::StatusRangeScanVbUUIDNotEqual);
inline const base::Error ErrMemdSubDocPathNotFound = registeredKvStatusError(memd::StatusSubDocPathNotFound);
inline const base::Error ErrMemdSubDocPathMismatch = registeredKvStatusError(memd::StatusSubDocPathMismatch);
inline const base::Error ErrMemdSubDocPathInvalid = registeredKvStatusError(memd::StatusSubDocPathInvalid);
inline const base::Error ErrMemdSubDocPathTooBig = registeredKvStatusError(memd::StatusSubDocPathTooBig);
inline const base::Error ErrMemdSubDocDocTooDeep = registeredKvStatusError(memd::StatusSubDocDocTooDeep);
inline const base::Error ErrMemdSubDocCantInsert = registeredKvStatusError(memd::StatusSubDocCantInsert);
inline const base::Error ErrMemdSubDocNotJSON = registeredKvStatusError(memd::StatusSubDocNotJSON);
inline const base::Error ErrMemdSubDocBadRange = registeredKvStatusError(memd::StatusSubDocBadRange);
inline const base::Error ErrMemdSubDocBadDelta = registeredKvStatusError(memd::StatusSubDocBadDelta);
inline const base::Error ErrMemdSubDocPathExists = registeredKvStatusError(memd::StatusSubDocPathExists);
inline const base::Error ErrMemdSubDocValueTooDeep = registeredKvStatusError(memd::StatusSubDocValueTooDeep);
inline const base::Error ErrMemdSubDocBadCombo = registeredKvStatusError(memd::StatusSubDocBadCombo);
inline const base::Error ErrMemdSubDocBadMulti = registeredKvStatusError(memd::StatusSubDocBadMulti);
// Looked up as an error despite Success in its name, and getKvStatusCodeError returns a non-nil
// error for it. Code that accepts the result of such a response has to check this status before
// reporting a failure.
inline const base::Error ErrMemdSubDocSuccessDeleted = registeredKvStatusError(memd::StatusSubDocSuccessDeleted);
inline const base::Error ErrMemdSubDocXattrInvalidFlagCombo =
    registeredKvStatusError(memd::StatusSubDocXattrInvalidFlagCombo);
inline const base::Error ErrMemdSubDocXattrInvalidKeyCombo =
    registeredKvStatusError(memd::StatusSubDocXattrInvalidKeyCombo);
inline const base::Error ErrMemdSubDocXattrUnknownMacro = registeredKvStatusError(memd::StatusSubDocXattrUnknownMacro);
inline const base::Error ErrMemdSubDocXattrUnknownVAttr = registeredKvStatusError(memd::StatusSubDocXattrUnknownVAttr);
inline const base::Error ErrMemdSubDocXattrCannotModifyVAttr =
    registeredKvStatusError(memd::StatusSubDocXattrCannotModifyVAttr);
inline const base::Error ErrMemdSubDocMultiPathFailureDeleted =
    registeredKvStatusError(memd::StatusSubDocMultiPathFailureDeleted);
// Its status is registered by a separate call, outside the numeric ranges in errors.cc. A new
// status between or beyond those ranges likewise needs its own registration before a constant here
// can be non-nil.
inline const base::Error ErrMemdSubDocCanOnlyReviveDeletedDocuments =
    registeredKvStatusError(memd::StatusSubDocCanOnlyReviveDeletedDocuments);

// ---- Stream-end errors

inline const base::Error ErrDCPStreamClosed = registeredStreamEndError(memd::StreamEndClosed);
// Stream-end reasons have their own map, so a reason and a status with the same number do not
// collide, and the text comes from memd::KVText. Unlike statuses, they have no fallback here:
// registeredStreamEndError gives nil for an unregistered reason, and its caller has to handle
// that.
inline const base::Error ErrDCPStreamStateChanged = registeredStreamEndError(memd::StreamEndStateChanged);
inline const base::Error ErrDCPStreamDisconnected = registeredStreamEndError(memd::StreamEndDisconnected);
inline const base::Error ErrDCPStreamTooSlow = registeredStreamEndError(memd::StreamEndTooSlow);
inline const base::Error ErrDCPBackfillFailed = registeredStreamEndError(memd::StreamEndBackfillFailed);
inline const base::Error ErrDCPStreamFilterEmpty = registeredStreamEndError(memd::StreamEndFilterEmpty);

// ---- Internal twins: what the package returns in place of the public values

inline const base::Error errNoSupportedMechanisms = newNcError(ErrNoSupportedMechanisms);
// Twins have to stay below the public values: each copies its argument during initialisation, and
// one placed above would take a value that is not initialised yet. A new twin needs its public
// value defined earlier in this header or in one it includes.
inline const base::Error errBadHosts = newNcError(ErrBadHosts);
inline const base::Error errProtocol = newNcError(ErrProtocol);
inline const base::Error errNoReplicas = newNcError(ErrNoReplicas);
inline const base::Error errCliInternalError = newNcError(ErrCliInternalError);
inline const base::Error errInvalidCredentials = newNcError(ErrInvalidCredentials);
inline const base::Error errInvalidServer = newNcError(ErrInvalidServer);
inline const base::Error errInvalidVBucket = newNcError(ErrInvalidVBucket);
inline const base::Error errInvalidReplica = newNcError(ErrInvalidReplica);
inline const base::Error errInvalidService = newNcError(ErrInvalidService);
inline const base::Error errInvalidCertificate = newNcError(ErrInvalidCertificate);
inline const base::Error errCollectionsUnsupported = newNcError(ErrCollectionsUnsupported);
inline const base::Error errBucketAlreadySelected = newNcError(ErrBucketAlreadySelected);
inline const base::Error errShutdown = newNcError(ErrShutdown);
inline const base::Error errOverload = newNcError(ErrOverload);
inline const base::Error errGCCCPInUse = newNcError(ErrGCCCPInUse);
inline const base::Error errNotMyVBucket = newNcError(ErrNotMyVBucket);
inline const base::Error errForcedReconnect = newNcError(ErrForcedReconnect);
inline const base::Error errVantrel = newNcError(ErrVantrel);
inline const base::Error errAuthStale = newNcError(ErrAuthStale);
// A chain of two links, this ncError and then ErrTimeout. base::Is(errTimeout, ErrTimeout) holds,
// errTimeout == ErrTimeout does not, and the JSON rendering is {"InnerError":{}} because the plain
// inner error has no kind of its own.
inline const base::Error errTimeout = newNcError(ErrTimeout);
inline const base::Error errRequestCanceled = newNcError(ErrRequestCanceled);
inline const base::Error errInvalidArgument = newNcError(ErrInvalidArgument);
inline const base::Error errServiceNotAvailable = newNcError(ErrServiceNotAvailable);
inline const base::Error errInternalServerFailure = newNcError(ErrInternalServerFailure);
inline const base::Error errAuthenticationFailure = newNcError(ErrAuthenticationFailure);
inline const base::Error errTemporaryFailure = newNcError(ErrTemporaryFailure);
inline const base::Error errParsingFailure = newNcError(ErrParsingFailure);
inline const base::Error errMemdClientClosed = newNcError(ErrMemdClientClosed);
inline const base::Error errRequestAlreadyDispatched = newNcError(ErrRequestAlreadyDispatched);
inline const base::Error errBusy = newNcError(ErrBusy);
inline const base::Error errCasMismatch = newNcError(ErrCasMismatch);
inline const base::Error errBucketNotFound = newNcError(ErrBucketNotFound);
inline const base::Error errCollectionNotFound = newNcError(ErrCollectionNotFound);
inline const base::Error errEncodingFailure = newNcError(ErrEncodingFailure);
inline const base::Error errDecodingFailure = newNcError(ErrDecodingFailure);
inline const base::Error errUnsupportedOperation = newNcError(ErrUnsupportedOperation);
inline const base::Error errFeatureNotAvailable = newNcError(ErrFeatureNotAvailable);
inline const base::Error errScopeNotFound = newNcError(ErrScopeNotFound);
inline const base::Error errIndexNotFound = newNcError(ErrIndexNotFound);
inline const base::Error errIndexExists = newNcError(ErrIndexExists);
inline const base::Error errRateLimitedFailure = newNcError(ErrRateLimitedFailure);
inline const base::Error errQuotaLimitedFailure = newNcError(ErrQuotaLimitedFailure);
inline const base::Error errConnectionIDInvalid = newNcError(ErrConnectionIDInvalid);
inline const base::Error errCircuitBreakerOpen = newNcError(ErrCircuitBreakerOpen);
inline const base::Error errStreamIDNotEnabled = newNcError(ErrStreamIDNotEnabled);
inline const base::Error errDCPStreamIDInvalid = newNcError(ErrDCPStreamIDInvalid);
inline const base::Error errNotStored = newNcError(ErrNotStored);
// Immutable and shared, so it carries no detail about a particular request. The key, bucket and
// status go into a KeyValueError whose InnerError is this twin.
inline const base::Error errDocumentNotFound = newNcError(ErrDocumentNotFound);
inline const base::Error errDocumentUnretrievable = newNcError(ErrDocumentUnretrievable);
inline const base::Error errDocumentLocked = newNcError(ErrDocumentLocked);
inline const base::Error errDocumentNotLocked = newNcError(ErrDocumentNotLocked);
inline const base::Error errValueTooLarge = newNcError(ErrValueTooLarge);
inline const base::Error errDocumentExists = newNcError(ErrDocumentExists);
inline const base::Error errValueNotJSON = newNcError(ErrValueNotJSON);
inline const base::Error errDurabilityLevelNotAvailable = newNcError(ErrDurabilityLevelNotAvailable);
inline const base::Error errDurabilityImpossible = newNcError(ErrDurabilityImpossible);
inline const base::Error errDurabilityAmbiguous = newNcError(ErrDurabilityAmbiguous);
inline const base::Error errDurableWriteInProgress = newNcError(ErrDurableWriteInProgress);
inline const base::Error errDurableWriteReCommitInProgress = newNcError(ErrDurableWriteReCommitInProgress);
inline const base::Error errMutationLost = newNcError(ErrMutationLost);
inline const base::Error errPathNotFound = newNcError(ErrPathNotFound);
inline const base::Error errPathMismatch = newNcError(ErrPathMismatch);
inline const base::Error errPathInvalid = newNcError(ErrPathInvalid);
inline const base::Error errPathTooBig = newNcError(ErrPathTooBig);
inline const base::Error errPathTooDeep = newNcError(ErrPathTooDeep);
inline const base::Error errValueTooDeep = newNcError(ErrValueTooDeep);
inline const base::Error errValueInvalid = newNcError(ErrValueInvalid);
inline const base::Error errDocumentNotJSON = newNcError(ErrDocumentNotJSON);
inline const base::Error errNumberTooBig = newNcError(ErrNumberTooBig);
inline const base::Error errDeltaInvalid = newNcError(ErrDeltaInvalid);
inline const base::Error errPathExists = newNcError(ErrPathExists);
inline const base::Error errXattrUnknownMacro = newNcError(ErrXattrUnknownMacro);
inline const base::Error errXattrInvalidFlagCombo = newNcError(ErrXattrInvalidFlagCombo);
inline const base::Error errXattrInvalidKeyCombo = newNcError(ErrXattrInvalidKeyCombo);
inline const base::Error errXattrUnknownVirtualAttribute = newNcError(ErrXattrUnknownVirtualAttribute);
inline const base::Error errXattrCannotModifyVirtualAttribute = newNcError(ErrXattrCannotModifyVirtualAttribute);
inline const base::Error errXattrInvalidOrder = newNcError(ErrXattrInvalidOrder);
inline const base::Error errDocumentAlreadyAlive = newNcError(ErrDocumentAlreadyAlive);
inline const base::Error errRangeScanCancelled = newNcError(ErrRangeScanCancelled);
inline const base::Error errRangeScanMore = newNcError(ErrRangeScanMore);
inline const base::Error errRangeScanComplete = newNcError(ErrRangeScanComplete);
inline const base::Error errRangeScanVbUUIDNotEqual = newNcError(ErrRangeScanVbUUIDNotEqual);
inline const base::Error errPlanningFailure = newNcError(ErrPlanningFailure);
inline const base::Error errIndexFailure = newNcError(ErrIndexFailure);
inline const base::Error errPreparedStatementFailure = newNcError(ErrPreparedStatementFailure);
inline const base::Error errDMLFailure = newNcError(ErrDMLFailure);
inline const base::Error errCompilationFailure = newNcError(ErrCompilationFailure);
inline const base::Error errJobQueueFull = newNcError(ErrJobQueueFull);
inline const base::Error errDatasetNotFound = newNcError(ErrDatasetNotFound);
inline const base::Error errDataverseNotFound = newNcError(ErrDataverseNotFound);
inline const base::Error errDatasetExists = newNcError(ErrDatasetExists);
inline const base::Error errDataverseExists = newNcError(ErrDataverseExists);
inline const base::Error errLinkNotFound = newNcError(ErrLinkNotFound);
inline const base::Error errViewNotFound = newNcError(ErrViewNotFound);
inline const base::Error errDesignDocumentNotFound = newNcError(ErrDesignDocumentNotFound);
// Adds a third link: this twin, the wrappedError, then base::DeadlineExceeded.
// base::As<wrappedError> still reaches the middle one, and base::Is matches both
// ErrDeadlineWouldBeExceeded and base::DeadlineExceeded.
inline const base::Error errDeadlineWouldBeExceeded = newNcError(ErrDeadlineWouldBeExceeded);
// A chain of ncError, dwError and ErrTimeout, so base::Is matches both ErrAmbiguousTimeout and
// ErrTimeout, but not errTimeout, which is a different wrapper of the same root. Its JSON nests to
// match: {"InnerError":{"InnerError":{},"Message":"ambiguous timeout"}}.
inline const base::Error errAmbiguousTimeout = newNcError(ErrAmbiguousTimeout);
inline const base::Error errUnambiguousTimeout = newNcError(ErrUnambiguousTimeout);

// ---- Package-level values of the routing, configuration-polling and replica-read code

inline const base::Error errNoCCCPHosts = base::Error::New("no cccp hosts available");
// Plain like the others in this group: it has no public value inside, so a caller that receives it
// unchanged cannot match it with any ErrX. In particular it does not unwrap to ErrNoReplicas or
// ErrServerGroupMismatch.
inline const base::Error errNoReplicasInServerGroup = base::Error::New("no replicas in server group");
inline const base::Error errOpQueueClosed = base::Error::New("queue is closed");
// base::Is with ErrOverload does not match this value, although both speak of a queue that has no
// room; code that wants to report an overload has to convert it.
inline const base::Error errOpQueueFull = base::Error::New("queue is full");
inline const base::Error errAlreadyQueued = base::Error::New("request was already queued somewhere else");
// Closed and full are separate values, for the queue and for the pipeline alike, and neither pair
// is linked to the other. A check for errOpQueueClosed does not cover errPipelineClosed.
inline const base::Error errPipelineClosed = base::Error::New("pipeline has been closed");
inline const base::Error errPipelineFull = base::Error::New("pipeline is too full");

}  // namespace quillon
