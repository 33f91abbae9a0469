#include "quillon/memd/cmd.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace quillon::memd {

namespace {

struct CmdInfo {
  CmdCode code;
  std::string_view name;  // empty: unnamed
  CmdCategory category;
};

constexpr CmdInfo kCmds[] = {
    {CmdGet, "CMD_GET", CmdCategoryRetrieval},
    {CmdSet, "CMD_SET", CmdCategoryMutation},
    {CmdAdd, "CMD_ADD", CmdCategoryMutation},
    {CmdReplace, "CMD_REPLACE", CmdCategoryMutation},
    {CmdDelete, "CMD_DELETE", CmdCategoryMutation},
    {CmdIncrement, "CMD_INCREMENT", CmdCategoryMutation},
    {CmdDecrement, "CMD_DECREMENT", CmdCategoryMutation},
    {CmdNoop, "CMD_NOOP", CmdCategoryUnknown},
    {CmdAppend, "CMD_APPEND", CmdCategoryMutation},
    {CmdPrepend, "CMD_PREPEND", CmdCategoryMutation},
    {CmdStat, "CMD_STAT", CmdCategoryRetrieval},
    {CmdTouch, "CMD_TOUCH", CmdCategoryMutation},
    {CmdGAT, "CMD_GAT", CmdCategoryMutation},
    {CmdHello, "CMD_HELLO", CmdCategoryUnknown},
    {CmdSASLListMechs, "CMD_SASLLISTMECHS", CmdCategoryUnknown},
    {CmdSASLAuth, "CMD_SASLAUTH", CmdCategoryUnknown},
    {CmdSASLStep, "CMD_SASLSTEP", CmdCategoryUnknown},
    {CmdGetAllVBSeqnos, "CMD_GETALLVBSEQNOS", CmdCategoryUnknown},
    {CmdDcpOpenConnection, "CMD_DCPOPENCONNECTION", CmdCategoryUnknown},
    {CmdDcpAddStream, "CMD_DCPADDSTREAM", CmdCategoryUnknown},
    {CmdDcpCloseStream, "CMD_DCPCLOSESTREAM", CmdCategoryUnknown},
    {CmdDcpStreamReq, "CMD_DCPSTREAMREQ", CmdCategoryUnknown},
    {CmdDcpGetFailoverLog, "CMD_DCPGETFAILOVERLOG", CmdCategoryUnknown},
    {CmdDcpStreamEnd, "CMD_DCPSTREAMEND", CmdCategoryUnknown},
    {CmdDcpSnapshotMarker, "CMD_DCPSNAPSHOTMARKER", CmdCategoryUnknown},
    {CmdDcpMutation, "CMD_DCPMUTATION", CmdCategoryUnknown},
    {CmdDcpDeletion, "CMD_DCPDELETION", CmdCategoryUnknown},
    {CmdDcpExpiration, "CMD_DCPEXPIRATION", CmdCategoryUnknown},
    {CmdDcpFlush, "CMD_DCPFLUSH", CmdCategoryUnknown},
    {CmdDcpSetVbucketState, "CMD_DCPSETVBUCKETSTATE", CmdCategoryUnknown},
    {CmdDcpNoop, "CMD_DCPNOOP", CmdCategoryUnknown},
    {CmdDcpBufferAck, "CMD_DCPBUFFERACK", CmdCategoryUnknown},
    {CmdDcpControl, "CMD_DCPCONTROL", CmdCategoryUnknown},
    {CmdDcpEvent, "", CmdCategoryUnknown},
    {CmdDcpSeqNoAdvanced, "", CmdCategoryUnknown},
    {CmdDcpOsoSnapshot, "", CmdCategoryUnknown},
    {CmdGetReplica, "CMD_GETREPLICA", CmdCategoryUnknown},
    {CmdSelectBucket, "CMD_SELECTBUCKET", CmdCategoryUnknown},
    {CmdObserveSeqNo, "CMD_OBSERVESEQNO", CmdCategoryRetrieval},
    {CmdObserve, "CMD_OBSERVE", CmdCategoryRetrieval},
    {CmdGetLocked, "CMD_GETLOCKED", CmdCategoryRetrieval},
    {CmdUnlockKey, "CMD_UNLOCKKEY", CmdCategoryMutation},
    {CmdGetMeta, "CMD_GETMETA", CmdCategoryRetrieval},
    {CmdSetMeta, "CMD_SETMETA", CmdCategoryMutation},
    {CmdDelMeta, "CMD_DELMETA", CmdCategoryMutation},
    {CmdGetClusterConfig, "CMD_GETCLUSTERCONFIG", CmdCategoryUnknown},
    {CmdGetRandom, "CMD_GETRANDOM", CmdCategoryRetrieval},
    {CmdCollectionsGetManifest, "CMD_GETCOLLECTIONMANIFEST", CmdCategoryRetrieval},
    {CmdCollectionsGetID, "CMD_GETCOLLECTIONID", CmdCategoryRetrieval},
    {CmdSubDocGet, "CMD_SUBDOCGET", CmdCategoryRetrieval},
    {CmdSubDocExists, "CMD_SUBDOCEXISTS", CmdCategoryRetrieval},
    {CmdSubDocDictAdd, "CMD_SUBDOCDICTADD", CmdCategoryMutation},
    {CmdSubDocDictSet, "CMD_SUBDOCDICTSET", CmdCategoryMutation},
    {CmdSubDocDelete, "CMD_SUBDOCDELETE", CmdCategoryMutation},
    {CmdSubDocReplace, "CMD_SUBDOCREPLACE", CmdCategoryMutation},
    {CmdSubDocArrayPushLast, "CMD_SUBDOCARRAYPUSHLAST", CmdCategoryMutation},
    {CmdSubDocArrayPushFirst, "CMD_SUBDOCARRAYPUSHFIRST", CmdCategoryMutation},
    {CmdSubDocArrayInsert, "CMD_SUBDOCARRAYINSERT", CmdCategoryMutation},
    {CmdSubDocArrayAddUnique, "CMD_SUBDOCARRAYADDUNIQUE", CmdCategoryMutation},
    {CmdSubDocCounter, "CMD_SUBDOCCOUNTER", CmdCategoryMutation},
    {CmdSubDocMultiLookup, "CMD_SUBDOCMULTILOOKUP", CmdCategoryRetrieval},
    {CmdSubDocMultiMutation, "CMD_SUBDOCMULTIMUTATION", CmdCategoryMutation},
    {CmdSubDocGetCount, "CMD_SUBDOCGETCOUNT", CmdCategoryRetrieval},
    {CmdSubDocReplaceBodyWithXattr, "", CmdCategoryMutation},
    {CmdRangeScanCreate, "CMD_RANGESCANCREATE", CmdCategoryRetrieval},
    {CmdRangeScanContinue, "CMD_RANGESCANCONTINUE", CmdCategoryRetrieval},
    {CmdRangeScanCancel, "CMD_RANGESCANCANCEL", CmdCategoryRetrieval},
    {CmdGetErrorMap, "CMD_GETERRORMAP", CmdCategoryUnknown},
};

// Indexed by opcode.
constexpr std::array<const CmdInfo*, 256> kByCode = [] {
  std::array<const CmdInfo*, 256> t{};
  for (const CmdInfo& c : kCmds) t[c.code] = &c;
  return t;
}();

}  // namespace

std::string String(CmdMagic magic) {
  switch (magic) {
    case CmdMagicReq:
      return "CmdMagicReq";
    case CmdMagicRes:
      return "CmdMagicRes";
    default:
      return fmt::format("CmdMagicUnk({})", static_cast<unsigned>(magic));
  }
}

std::string Name(CmdCode command) {
  const CmdInfo* c = kByCode[command];
  if (c != nullptr && !c->name.empty()) return std::string(c->name);
  return fmt::format("CMD_x{:02x}", static_cast<unsigned>(command));
}

CmdCategory Category(CmdCode command) {
  const CmdInfo* c = kByCode[command];
  return c != nullptr ? c->category : CmdCategoryUnknown;
}

}  // namespace quillon::memd
