/*
 * Finds a bulk read's value by its position in the request and decodes it.
 */
#include "plover/errors.h"
#include "plover/error_records.h"
#include "plover/transaction_getresult.h"

namespace plover {

base::Error TransactionBulkGetResult::ContentAt(std::size_t index, const ValueTarget& target) const {
  if (index >= specCount_) return makeInvalidArgumentsError("invalid index");
  auto it = coreRes_.Values.find(index);
  // With three documents and values at 0 and 2, index 1 ends here.
  if (it == coreRes_.Values.end()) return ErrDocumentNotFound;
  return transcoder_.Decode(it->second, flags_, target);
}

bool TransactionBulkGetResult::Exists(std::size_t index) const { return coreRes_.Values.contains(index); }

}  // namespace plover
