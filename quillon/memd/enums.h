// The small enumerations of the key-value protocol that the key-value operations and the DCP code
// put into packets: datatype flags, durability levels, sub-document operations and flags,
// set-with-meta options, observe key states, vBucket states, DCP flags and events, and the DCP
// stream-end statuses with their texts.
//
// All are plain integer types of their wire width, so any received value fits.
// Thread safety: constants and a pure function.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::memd {

enum DatatypeFlag : uint8_t {
  DatatypeFlagJSON = 0x01,
  DatatypeFlagCompressed = 0x02,  // the value is Snappy-compressed
  DatatypeFlagXattrs = 0x04,
};

enum DurabilityLevel : uint8_t {
  DurabilityLevelMajority = 1,
  DurabilityLevelMajorityAndPersistOnMaster = 2,
  DurabilityLevelPersistToMajority = 3,
};

enum SubDocOpType : uint8_t {
  SubDocOpGetDoc = 0x00,
  SubDocOpSetDoc = 0x01,
  SubDocOpAddDoc = 0x02,
  SubDocOpDeleteDoc = 0x04,
  SubDocOpGet = 0xc5,
  SubDocOpExists = 0xc6,
  SubDocOpDictAdd = 0xc7,
  SubDocOpDictSet = 0xc8,
  SubDocOpDelete = 0xc9,
  SubDocOpReplace = 0xca,
  SubDocOpArrayPushLast = 0xcb,
  SubDocOpArrayPushFirst = 0xcc,
  SubDocOpArrayInsert = 0xcd,
  SubDocOpArrayAddUnique = 0xce,
  SubDocOpCounter = 0xcf,
  SubDocOpGetCount = 0xd2,
  SubDocOpReplaceBodyWithXattr = 0xd3,
};

enum SubdocFlag : uint8_t {
  SubdocFlagNone = 0x00,
  SubdocFlagMkDirP = 0x01,
  SubdocFlagXattrPath = 0x04,
  SubdocFlagExpandMacros = 0x10,
  SubdocFlagBinaryXattr = 0x20,
};

enum SubdocDocFlag : uint8_t {
  SubdocDocFlagNone = 0x00,
  SubdocDocFlagMkDoc = 0x01,
  SubdocDocFlagAddDoc = 0x02,
  SubdocDocFlagAccessDeleted = 0x04,
  SubdocDocFlagCreateAsDeleted = 0x08,
  SubdocDocFlagReviveDocument = 0x10,
  SubdocDocFlagReplicaRead = 0x20,
};

enum SetMetaOption : uint32_t {
  ForceMetaOp = 0x01,
  UseLwwConflictResolution = 0x02,
  RegenerateCas = 0x04,
  SkipConflictResolution = 0x08,
  IsExpiration = 0x10,
};

enum KeyState : uint8_t {
  KeyStateNotPersisted = 0,
  KeyStatePersisted = 1,
  KeyStateNotFound = 0x80,
  KeyStateDeleted = 0x81,
};

enum VbucketState : uint32_t {
  VbucketStateActive = 1,
  VbucketStateReplica = 2,
  VbucketStatePending = 3,
  VbucketStateDead = 4,
};

enum DcpOpenFlag : uint32_t {
  DcpOpenFlagProducer = 0x01,
  DcpOpenFlagNotifier = 0x02,
  DcpOpenFlagIncludeXattrs = 0x04,
  DcpOpenFlagNoValue = 0x08,
  DcpOpenFlagIncludeDeleteTimes = 0x20,
  DcpOpenFlagPiTR = 0x80,
};

enum DcpStreamAddFlag : uint32_t {
  DcpStreamAddFlagDiskOnly = 0x02,
  DcpStreamAddFlagLatest = 0x04,
  DcpStreamAddFlagActiveOnly = 0x10,
  DcpStreamAddFlagStrictVBUUID = 0x20,
};

enum StreamEventCode : uint32_t {
  StreamEventCollectionCreate = 0,
  StreamEventCollectionDelete = 1,
  StreamEventCollectionFlush = 2,
  StreamEventScopeCreate = 3,
  StreamEventScopeDelete = 4,
  StreamEventCollectionChanged = 5,
};

enum StreamEndStatus : uint32_t {
  StreamEndOK = 0,
  StreamEndClosed = 1,
  StreamEndStateChanged = 2,
  StreamEndDisconnected = 3,
  StreamEndTooSlow = 4,
  StreamEndBackfillFailed = 5,
  StreamEndFilterEmpty = 7,
};

// "success", "stream closed", ...; "unknown stream close reason (<decimal>)" for any other value
// (6 included).
std::string KVText(StreamEndStatus status);

}  // namespace quillon::memd
