// A document as a transactional read fetched it: body, CAS, flags, tombstone bit and the
// transaction metadata it carried, before the visibility decision picks what the reader sees.
// Owned by the callback chain that fetched it; the metadata moves on with it, never shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillon/transactions/transactions_txnxattr.h"

namespace quillon {

struct transactionGetDoc {
  std::string Body;  // the committed body, never the staged one
  std::optional<jsonTxnXattr> TxnMeta;
  // "txn.op.bin", read only where the bucket has binary attributes; dropped with TxnMeta.
  std::optional<std::string> StagedBinary;
  transactionDocMeta DocMeta;
  uint64_t Cas = 0;
  bool Deleted = false;
  uint32_t Flags = 0;  // the body's flags ("$document"."flags")
};

// Where a read in a server group goes: withFallback reads any copy when the group holds none.
struct transactionFetchReplicaOptions {
  std::string serverGroup;
  bool withFallback = false;
};

}  // namespace quillon
