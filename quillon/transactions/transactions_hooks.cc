/*
 * Each accessor returns a reference to one process-wide pass-through object, built on the first
 * call. The language runs a function-local static's initialiser once even when threads race to it,
 * so callers need no lock here.
 */
#include "quillon/transactions/transactions_hooks.h"

namespace quillon {

const std::shared_ptr<TransactionHooks>& defaultTransactionHooks() {
  static const std::shared_ptr<TransactionHooks> hooks = std::make_shared<TransactionDefaultHooks>();
  return hooks;
}

const std::shared_ptr<TransactionCleanUpHooks>& defaultTransactionCleanUpHooks() {
  static const std::shared_ptr<TransactionCleanUpHooks> hooks = std::make_shared<TransactionDefaultCleanupHooks>();
  return hooks;
}

const std::shared_ptr<TransactionClientRecordHooks>& defaultTransactionClientRecordHooks() {
  static const std::shared_ptr<TransactionClientRecordHooks> hooks =
      std::make_shared<TransactionDefaultClientRecordHooks>();
  return hooks;
}

}  // namespace quillon
