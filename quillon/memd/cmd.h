// The key-value protocol's packet magics and opcodes, with the names and categories the rest of
// the core client prints and tests.
//
// Both are plain integer types: a value outside the named ones is still a valid CmdCode or
// CmdMagic (a peer may send any byte) and prints by the fallback rules below.
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::memd {

enum CmdMagic : uint8_t {
  CmdMagicReq = 0x80,
  CmdMagicRes = 0x81,
  CmdMagicServerReq = 0x82,  // a request the server pushes
  // The framed forms (with framing extras) exist on the wire only; a Packet shows them as 0x80
  // and 0x81.
  cmdMagicReqExt = 0x08,
  cmdMagicResExt = 0x18,
};

// "CmdMagicReq", "CmdMagicRes", else "CmdMagicUnk(<decimal>)" (0x82 included).
std::string String(CmdMagic magic);

enum CmdCode : uint8_t {
  CmdGet = 0x00,
  CmdSet = 0x01,
  CmdAdd = 0x02,
  CmdReplace = 0x03,
  CmdDelete = 0x04,
  CmdIncrement = 0x05,
  CmdDecrement = 0x06,
  CmdNoop = 0x0a,
  CmdAppend = 0x0e,
  CmdPrepend = 0x0f,
  CmdStat = 0x10,
  CmdTouch = 0x1c,
  CmdGAT = 0x1d,
  CmdHello = 0x1f,
  CmdSASLListMechs = 0x20,
  CmdSASLAuth = 0x21,
  CmdSASLStep = 0x22,
  CmdGetAllVBSeqnos = 0x48,
  CmdDcpOpenConnection = 0x50,
  CmdDcpAddStream = 0x51,
  CmdDcpCloseStream = 0x52,
  CmdDcpStreamReq = 0x53,
  CmdDcpGetFailoverLog = 0x54,
  CmdDcpStreamEnd = 0x55,
  CmdDcpSnapshotMarker = 0x56,
  CmdDcpMutation = 0x57,
  CmdDcpDeletion = 0x58,
  CmdDcpExpiration = 0x59,
  CmdDcpFlush = 0x5a,
  CmdDcpSetVbucketState = 0x5b,
  CmdDcpNoop = 0x5c,
  CmdDcpBufferAck = 0x5d,
  CmdDcpControl = 0x5e,
  CmdDcpEvent = 0x5f,
  CmdDcpSeqNoAdvanced = 0x64,
  CmdDcpOsoSnapshot = 0x65,
  CmdGetReplica = 0x83,
  CmdSelectBucket = 0x89,
  CmdObserveSeqNo = 0x91,
  CmdObserve = 0x92,
  CmdGetLocked = 0x94,
  CmdUnlockKey = 0x95,
  CmdGetMeta = 0xa0,
  CmdSetMeta = 0xa2,
  CmdDelMeta = 0xa8,
  CmdGetClusterConfig = 0xb5,
  CmdGetRandom = 0xb6,
  CmdCollectionsGetManifest = 0xba,
  CmdCollectionsGetID = 0xbb,
  CmdSubDocGet = 0xc5,
  CmdSubDocExists = 0xc6,
  CmdSubDocDictAdd = 0xc7,
  CmdSubDocDictSet = 0xc8,
  CmdSubDocDelete = 0xc9,
  CmdSubDocReplace = 0xca,
  CmdSubDocArrayPushLast = 0xcb,
  CmdSubDocArrayPushFirst = 0xcc,
  CmdSubDocArrayInsert = 0xcd,
  CmdSubDocArrayAddUnique = 0xce,
  CmdSubDocCounter = 0xcf,
  CmdSubDocMultiLookup = 0xd0,
  CmdSubDocMultiMutation = 0xd1,
  CmdSubDocGetCount = 0xd2,
  CmdSubDocReplaceBodyWithXattr = 0xd3,
  CmdRangeScanCreate = 0xda,
  CmdRangeScanContinue = 0xdb,
  CmdRangeScanCancel = 0xdc,
  CmdGetErrorMap = 0xfe,
};

enum CmdCategory : int {
  CmdCategoryUnknown = 0,
  CmdCategoryRetrieval = 1,
  CmdCategoryMutation = 2,
};

// "CMD_GET" and the like; an opcode without a name (CmdDcpEvent, CmdDcpSeqNoAdvanced,
// CmdDcpOsoSnapshot, CmdSubDocReplaceBodyWithXattr, any unlisted value) is "CMD_x" and its two
// lower-case hexadecimal digits.
std::string Name(CmdCode command);
// Unknown for NOOP, GET_REPLICA, the DCP opcodes and unlisted values.
CmdCategory Category(CmdCode command);

}  // namespace quillon::memd
