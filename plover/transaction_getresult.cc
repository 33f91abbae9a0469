/*
 * Decodes the value held in the handle with its JSON transcoder.
 */
#include "plover/transaction_getresult.h"

namespace plover {

base::Error TransactionGetResult::Content(const ValueTarget& target) const {
  return transcoder_.Decode(coreRes_.Value, flags_, target);
}

}  // namespace plover
