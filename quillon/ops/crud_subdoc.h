// The crud component's sub-document operations: LookupIn reads several paths of one document in
// one request, MutateIn changes several, and LookupInAnyReplica asks every copy of the document
// (or those of one server group) and answers with the first that succeeds.
//
// Paths flagged SubdocFlagXattrPath go on the wire first, in the caller's order, then the others;
// every per-path result comes back at the caller's position, and a path's SubDocumentError names
// its wire position. Per-path values share the reply's buffer. A reply is bounded by its request:
// a lookup's has exactly one entry per path, a mutation's at most one per path in ascending wire
// order; any other is errProtocol.
//
// Contract: as every crud operation (crud.h): an error from the call means nothing was sent and
// the callback never runs; otherwise it runs exactly once. LookupInAnyReplica's handle cancels
// the wait for a configuration and then every copy's lookup.
//
// Thread safety: as crud.h. LookupInAnyReplica's copies complete on several connections' threads;
// one mutex per call guards the kept result, and the final callback runs on the thread of the
// last completion, with no lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quillon/memd/bytes.h"
#include "quillon/memd/enums.h"
#include "quillon/ops/crud.h"

namespace quillon {

using SubDocOpType = memd::SubDocOpType;
using SubdocFlag = memd::SubdocFlag;
using SubdocDocFlag = memd::SubdocDocFlag;

struct SubDocOp {
  SubDocOpType Op{};
  SubdocFlag Flags{};
  std::string Path{};
  std::optional<memd::Bytes> Value{};  // a lookup requires none; empty and absent differ
};

struct SubDocResult {
  base::Error Err{};  // none when the path succeeded
  memd::Bytes Value{};
};

struct LookupInOptions {
  memd::Bytes Key{};
  SubdocDocFlag Flags{};
  std::vector<SubDocOp> Ops{};
  CommonKVOptions Common{};
  int ReplicaIdx = 0;  // 0: the active copy
  std::string ServerGroup{};
};

struct LookupInResultInternal {
  bool IsDeleted = false;
  std::optional<ResourceUnitResult> ResourceUnits;
};

struct LookupInResult {
  uint64_t Cas = 0;
  std::vector<SubDocResult> Ops{};  // in the caller's order
  LookupInResultInternal Internal{};
};

struct MutateInOptions {
  memd::Bytes Key{};
  SubdocDocFlag Flags{};
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  std::vector<SubDocOp> Ops{};
  CommonKVOptions Common{};
  memd::DurabilityLevel DurabilityLevel{};
  base::Duration DurabilityLevelTimeout{};
  bool PreserveExpiry = false;
  // The document flags to store; set only by the core client's own callers (the transactions
  // engine's staged documents).
  uint32_t userFlags = 0;
};

struct MutateInResult {
  uint64_t Cas = 0;
  quillon::MutationToken MutationToken{};
  std::vector<SubDocResult> Ops{};  // in the caller's order
  ResultInternal Internal{};
};

// The paths in wire order, and for each wire position the caller's position.
struct subdocOpList {
  std::vector<const SubDocOp*> ops;
  std::vector<std::size_t> indexes;
};
subdocOpList orderSubDocOps(const std::vector<SubDocOp>& ops);

struct kvErrorBody;

// The error of the path at wire position index: the status translated and enriched from the reply
// (its body decoded once by the caller) and request (errMap may be null), inside a
// SubDocumentError.
base::Error makeSubDocError(int index, memd::StatusCode status, const memdQRequest& req, const memd::Packet& reply,
                            const errMapComponent* errMap, const kvErrorBody& body);

}  // namespace quillon
