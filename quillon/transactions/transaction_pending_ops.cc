// Stand-ins for the transaction's operations while their own files are being written: each calls
// back at once with ErrFeatureNotAvailable. To be deleted when the real operations land.
#include "quillon/core/errors.h"
#include "quillon/transactions/transaction.h"

namespace quillon {

namespace {
base::Error notBuilt(const char* op) { return base::Wrap(std::string(op) + " not built yet", ErrFeatureNotAvailable); }
}  // namespace

base::Error Transaction::Get(TransactionGetOptions, TransactionGetCallback cb) {
  cb(std::nullopt, notBuilt("transactional get"));
  return {};
}
base::Error Transaction::GetMulti(TransactionGetMultiOptions, TransactionGetMultiCallback cb) {
  cb(std::nullopt, notBuilt("transactional multi-get"));
  return {};
}
base::Error Transaction::Insert(TransactionInsertOptions, TransactionStoreCallback cb) {
  cb(std::nullopt, notBuilt("staged insert"));
  return {};
}
base::Error Transaction::Replace(TransactionReplaceOptions, TransactionStoreCallback cb) {
  cb(std::nullopt, notBuilt("staged replace"));
  return {};
}
base::Error Transaction::Remove(TransactionRemoveOptions, TransactionStoreCallback cb) {
  cb(std::nullopt, notBuilt("staged remove"));
  return {};
}
base::Error Transaction::Commit(TransactionCommitCallback cb) {
  cb(notBuilt("commit"));
  return {};
}
base::Error Transaction::Rollback(TransactionRollbackCallback cb) {
  cb(notBuilt("rollback"));
  return {};
}

}  // namespace quillon
