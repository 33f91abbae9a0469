// What the staged insert, replace and remove share inside the engine: one staging call's
// arguments and the admission's outcome. Not for use outside the attempt's own files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillon/agent/agent.h"
#include "quillon/transactions/transaction.h"
#include "quillon/transactions/transactionattempt.h"

namespace quillon {

// One staging call; retries and the conflict resolution reuse it, so the operation id stays.
struct transactionAttempt::stagingCall {
  stagingCall(stagedDoc d, std::string v, uint64_t c, std::string opID, uint32_t flags, StoreCallback done)
      : doc(std::move(d)), value(std::move(v)), cas(c), operationID(std::move(opID)), userFlags(flags),
        cb(std::move(done)) {}

  stagedDoc doc;
  std::string value;
  uint64_t cas = 0;
  std::string operationID;
  uint32_t userFlags = 0;
  uint32_t docFlags = 0;  // replace: the document's flags as read
  bool binary = false;
  bool binaryXattr = false;
  bool ambiguous = false;  // an answer was lost: cb keeps a record if the call fails
  StoreCallback cb;
};

// Admitted, not refused: the fresh operation id and a copy of the document's own record.
struct transactionAttempt::stagingStart {
  std::string operationID;
  std::optional<transactionStagedMutation> record;
};

inline TransactionGetResult stagedResult(const transactionAttempt::stagedDoc& doc, uint64_t cas, uint32_t flags) {
  TransactionGetResult r;
  r.agent = doc.agent;
  r.oboUser = doc.oboUser;
  r.scopeName = doc.scopeName;
  r.collectionName = doc.collectionName;
  r.key = doc.key;
  r.Cas = cas;
  r.Flags = flags;
  return r;
}

// A staged-mutation record of the document, its CAS and the rest still to be filled in.
inline transactionStagedMutation stagedRecord(const transactionAttempt::stagedDoc& doc,
                                              TransactionStagedMutationType type) {
  transactionStagedMutation m;
  m.OpType = type;
  m.Agent = doc.agent;
  m.OboUser = doc.oboUser;
  m.ScopeName = doc.scopeName;
  m.CollectionName = doc.collectionName;
  m.Key = doc.key;
  return m;
}

inline loggableDocKey loggableStagedDoc(const transactionAttempt::stagedDoc& doc) {
  return {doc.agent != nullptr ? doc.agent->BucketName() : "", doc.scopeName, doc.collectionName, doc.key};
}

}  // namespace quillon
