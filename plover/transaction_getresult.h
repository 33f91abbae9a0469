// The document handle a transactional read or write returns, and the result of a bulk read.
// Replace and Remove take the handle back; Content decodes the value with the JSON transcoder.
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plover/bucket.h"
#include "plover/transcoding.h"
#include "quillon/transactions/transaction.h"

namespace plover {

// The common flags of a JSON document.
inline constexpr uint32_t transactionJSONFlags = 0x02000000;

class TransactionGetResult {
 public:
  TransactionGetResult() = default;
  TransactionGetResult(Collection collection, std::string docID, quillon::TransactionGetResult coreRes)
      : collection_(std::move(collection)), docID_(std::move(docID)), coreRes_(std::move(coreRes)) {}
  // A query-mode read, with the document's transaction metadata as the service gave it.
  TransactionGetResult(Collection collection, std::string docID, quillon::TransactionGetResult coreRes,
                       base::RawMessage txnMeta)
      : collection_(std::move(collection)),
        docID_(std::move(docID)),
        txnMeta_(std::move(txnMeta)),
        coreRes_(std::move(coreRes)) {}

  // The value into target, decoded as JSON.
  base::Error Content(const ValueTarget& target) const;

  const Collection& collection() const { return collection_; }
  const std::string& docID() const { return docID_; }
  uint32_t flags() const { return flags_; }
  const base::RawMessage& txnMeta() const { return txnMeta_; }
  const quillon::TransactionGetResult& coreRes() const { return coreRes_; }
  uint64_t Cas() const { return coreRes_.Cas; }

 private:
  Collection collection_;
  std::string docID_;
  JSONTranscoder transcoder_;
  uint32_t flags_ = transactionJSONFlags;
  base::RawMessage txnMeta_;  // set only by a query-mode read
  quillon::TransactionGetResult coreRes_;
};

// One document of a bulk read.
struct TransactionBulkGetSpec {
  Collection collection;
  std::string ID;
};

enum TransactionBulkGetMode : int {
  TransactionBulkGetModeUnset = 0,
  TransactionBulkGetModePrioritiseLatency = 1,
  TransactionBulkGetModeDisableReadSkewDetection = 2,
  TransactionBulkGetModePrioritiseReadSkewDetection = 3,
};

struct TransactionBulkGetOptions {
  TransactionBulkGetMode Mode = TransactionBulkGetModeUnset;
};

using TransactionBulkGetReplicaFromPreferredServerGroupSpec = TransactionBulkGetSpec;

enum TransactionBulkGetReplicaFromPreferredServerGroupMode : int {
  TransactionBulkGetReplicaFromPreferredServerGroupModeUnset = 0,
  TransactionBulkGetReplicaFromPreferredServerGroupModePrioritiseLatency = 1,
  TransactionBulkGetReplicaFromPreferredServerGroupModeDisableReadSkewDetection = 2,
  TransactionBulkGetReplicaFromPreferredServerGroupModePrioritiseReadSkewDetection = 3,
};

struct TransactionBulkGetReplicaFromPreferredServerGroupOptions {
  TransactionBulkGetReplicaFromPreferredServerGroupMode Mode =
      TransactionBulkGetReplicaFromPreferredServerGroupModeUnset;
};

// Values by the position of their document in the request; a position without one is a document
// that does not exist.
class TransactionBulkGetResult {
 public:
  TransactionBulkGetResult() = default;
  TransactionBulkGetResult(std::size_t specCount, quillon::TransactionGetMultiResult coreRes)
      : specCount_(specCount), coreRes_(std::move(coreRes)) {}

  // "invalid index" (invalid arguments) at or beyond the number of documents asked for; ErrDocumentNotFound for
  // a document that does not exist.
  base::Error ContentAt(std::size_t index, const ValueTarget& target) const;
  // Whether a value is present at index (false for any index without one, in range or not).
  bool Exists(std::size_t index) const;

  std::size_t specCount() const { return specCount_; }
  const quillon::TransactionGetMultiResult& coreRes() const { return coreRes_; }

 private:
  JSONTranscoder transcoder_;
  uint32_t flags_ = transactionJSONFlags;
  std::size_t specCount_ = 0;
  quillon::TransactionGetMultiResult coreRes_;
};

using TransactionBulkGetReplicaFromPreferredServerGroupResult = TransactionBulkGetResult;

}  // namespace plover
