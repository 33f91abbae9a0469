/*
 * Turns a response status into readable text in two steps: a switch maps known codes to fixed
 * strings, and String copies the result or, when the switch has none, builds a fallback that
 * carries the number. An empty view is the signal between the two, so a text in the switch must
 * not be empty. No state is kept.
 */
#include "quillon/memd/status.h"

#include <string_view>

#include <fmt/format.h>

namespace quillon::memd {

namespace {

// The views point at string literals, which live as long as the program, so nothing is copied
// until String makes its result. Having a text does not mean an error: StatusSuccess,
// StatusAuthContinue and StatusRangeScanMore have one too, so decisions belong on the code and not
// on the text.
std::string_view Text(StatusCode status) {
  switch (status) {
    case StatusSuccess: return "success";
    // memcached_test.cc compares this text exactly, so rewording it breaks that test.
    case StatusKeyNotFound: return "key not found";
    // One code serves two situations, and the text names both: the key was required to be absent,
    // or the cas sent no longer matches, as with the stale SET in memcached_test.cc.
    case StatusKeyExists: return "key already exists, if a cas was provided the key exists with a different cas";
    case StatusTooBig: return "document value was too large";
    case StatusInvalidArgs: return "invalid arguments";
    case StatusNotStored: return "document could not be stored";
    case StatusBadDelta: return "invalid delta was passed";
    case StatusNotMyVBucket: return "operation sent to incorrect server";
    case StatusNoBucket: return "not connected to a bucket";
    case StatusLocked: return "document was locked";
    case StatusConfigOnly: return "bucket is in config-only mode";
    case StatusNotLocked: return "document was not locked";
    case StatusAuthStale: return "authentication context is stale, try re-authenticating";
    case StatusAuthError: return "authentication error";
    case StatusAuthContinue: return "more authentication steps needed";
    case StatusRangeError: return "requested value is outside range";
    case StatusRollback: return "rollback is required";
    case StatusAccessError: return "no access";
    case StatusNotInitialized: return "cluster is being initialized, requests are blocked";
    case StatusUnknownCommand: return "unknown command was received";
    case StatusOutOfMemory: return "server is out of memory";
    case StatusNotSupported: return "server does not support this command";
    case StatusInternalError: return "internal server error";
    case StatusBusy: return "server is busy, try again later";
    case StatusTmpFail: return "temporary failure occurred, try again later";
    case StatusCollectionUnknown: return "the requested collection cannot be found";
    case StatusScopeUnknown: return "the requested scope cannot be found.";
    case StatusDCPStreamIDInvalid: return "the provided stream ID is invalid";
    case StatusDurabilityInvalidLevel: return "invalid request, invalid durability level specified.";
    case StatusDurabilityImpossible: return "the requested durability requirements are impossible.";
    case StatusSyncWriteInProgress: return "key already has syncwrite pending.";
    case StatusSyncWriteAmbiguous: return "the syncwrite request did not complete in time.";
    case StatusRangeScanCancelled: return "range scan cancelled";
    case StatusRangeScanMore: return "range scan more";
    case StatusRangeScanComplete: return "range scan complete";
    case StatusRangeScanVbUUIDNotEqual: return "range scan vb-uuid not equal";
    case StatusSubDocPathNotFound: return "sub-document path does not exist";
    case StatusSubDocPathMismatch: return "type of element in sub-document path conflicts with type in document";
    case StatusSubDocPathInvalid: return "malformed sub-document path";
    case StatusSubDocPathTooBig: return "sub-document contains too many components";
    case StatusSubDocDocTooDeep: return "existing document contains too many levels of nesting";
    case StatusSubDocCantInsert: return "subdocument operation would invalidate the JSON";
    case StatusSubDocNotJSON: return "existing document is not valid JSON";
    case StatusSubDocBadRange: return "existing numeric value is too large";
    case StatusSubDocBadDelta: return "numeric operation would yield a number that is too large, or a zero delta was specified";
    case StatusSubDocPathExists: return "given path already exists in the document";
    case StatusSubDocValueTooDeep: return "value is too deep to insert";
    case StatusSubDocBadCombo: return "incorrectly matched subdocument operation types";
    case StatusSubDocBadMulti: return "could not execute one or more multi lookups or mutations";
    case StatusSubDocSuccessDeleted: return "document is soft-deleted";
    case StatusSubDocXattrInvalidFlagCombo: return "invalid xattr flag combination";
    case StatusSubDocXattrInvalidKeyCombo: return "invalid xattr key combination";
    case StatusSubDocXattrUnknownMacro: return "unknown xattr macro";
    case StatusSubDocXattrUnknownVAttr: return "unknown xattr virtual attribute";
    case StatusSubDocXattrCannotModifyVAttr: return "cannot modify virtual attributes";
    case StatusSubDocMultiPathFailureDeleted: return "sub-document multi-path error";
    case StatusSubDocCanOnlyReviveDeletedDocuments: return "document already alive";
    // Reached by enumerators without a case, such as StatusRateLimitedNetworkIngress, and by
    // numbers StatusCode does not name, since an enum with a fixed 16-bit type can hold them.
    // Because of the default, -Wswitch does not report a missing case: a status added to the
    // header prints as unknown until it gets a line here.
    default: return {};
  }
}

}  // namespace

std::string String(StatusCode status) {
  const std::string_view text = Text(status);
  if (!text.empty()) return std::string(text);
  // The cast passes fmt a plain integer, printed in decimal: 0x30 gives "unknown kv status code
  // (48)", and 0xa4 gives 164 in the same place.
  return fmt::format("unknown kv status code ({})", static_cast<unsigned>(status));
}

}  // namespace quillon::memd
