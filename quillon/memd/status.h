// The key-value protocol's response status codes and their texts.
//
// StatusCode is a plain 16-bit integer type: any value a server sends is a StatusCode, and one
// without a text prints as "unknown kv status code (<decimal>)".
// Thread safety: constants and a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::memd {

enum StatusCode : uint16_t {
  StatusSuccess = 0x00,
  StatusKeyNotFound = 0x01,
  StatusKeyExists = 0x02,
  StatusTooBig = 0x03,
  StatusInvalidArgs = 0x04,
  StatusNotStored = 0x05,
  StatusBadDelta = 0x06,
  StatusNotMyVBucket = 0x07,
  StatusNoBucket = 0x08,
  StatusLocked = 0x09,
  StatusConfigOnly = 0x0d,
  StatusNotLocked = 0x0e,
  StatusAuthStale = 0x1f,
  StatusAuthError = 0x20,
  StatusAuthContinue = 0x21,
  StatusRangeError = 0x22,
  StatusRollback = 0x23,
  StatusAccessError = 0x24,
  StatusNotInitialized = 0x25,
  StatusRateLimitedNetworkIngress = 0x30,
  StatusRateLimitedNetworkEgress = 0x31,
  StatusRateLimitedMaxConnections = 0x32,
  StatusRateLimitedMaxCommands = 0x33,
  StatusRateLimitedScopeSizeLimitExceeded = 0x34,
  StatusUnknownCommand = 0x81,
  StatusOutOfMemory = 0x82,
  StatusNotSupported = 0x83,
  StatusInternalError = 0x84,
  StatusBusy = 0x85,
  StatusTmpFail = 0x86,
  StatusCollectionUnknown = 0x88,
  StatusScopeUnknown = 0x8c,
  StatusDCPStreamIDInvalid = 0x8d,
  StatusDurabilityInvalidLevel = 0xa0,
  StatusDurabilityImpossible = 0xa1,
  StatusSyncWriteInProgress = 0xa2,
  StatusSyncWriteAmbiguous = 0xa3,
  StatusSyncWriteReCommitInProgress = 0xa4,
  StatusRangeScanCancelled = 0xa5,
  StatusRangeScanMore = 0xa6,
  StatusRangeScanComplete = 0xa7,
  StatusRangeScanVbUUIDNotEqual = 0xa8,
  StatusSubDocPathNotFound = 0xc0,
  StatusSubDocPathMismatch = 0xc1,
  StatusSubDocPathInvalid = 0xc2,
  StatusSubDocPathTooBig = 0xc3,
  StatusSubDocDocTooDeep = 0xc4,
  StatusSubDocCantInsert = 0xc5,
  StatusSubDocNotJSON = 0xc6,
  StatusSubDocBadRange = 0xc7,
  StatusSubDocBadDelta = 0xc8,
  StatusSubDocPathExists = 0xc9,
  StatusSubDocValueTooDeep = 0xca,
  StatusSubDocBadCombo = 0xcb,
  StatusSubDocBadMulti = 0xcc,
  StatusSubDocSuccessDeleted = 0xcd,
  StatusSubDocXattrInvalidFlagCombo = 0xce,
  StatusSubDocXattrInvalidKeyCombo = 0xcf,
  StatusSubDocXattrUnknownMacro = 0xd0,
  StatusSubDocXattrUnknownVAttr = 0xd1,
  StatusSubDocXattrCannotModifyVAttr = 0xd2,
  StatusSubDocMultiPathFailureDeleted = 0xd3,
  StatusSubDocCanOnlyReviveDeletedDocuments = 0xd6,
};

// The status's text; "unknown kv status code (<decimal>)" for one without a text (the
// rate-limit statuses and StatusSyncWriteReCommitInProgress among them).
std::string String(StatusCode status);

}  // namespace quillon::memd
