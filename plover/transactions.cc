#include "plover/cluster.h"
#include "plover/runner.h"

namespace plover {

namespace {

template <class R, class Body>
R internalOr(const Transactions& txns, R empty, Body&& body) {
  base::Result<R> r = autoOpControl<R>(txns.controller(), "", [&](std::shared_ptr<transactionsProvider>& p) {
    return base::Result<R>(body(*p->Internal()));
  });
  return r ? std::move(*r) : std::move(empty);
}

}  // namespace

TransactionsInternal Transactions::Internal() const { return TransactionsInternal(*this); }

std::vector<TransactionCleanupAttempt> TransactionsInternal::ForceCleanupQueue() const {
  return internalOr(*parent_, std::vector<TransactionCleanupAttempt>{},
                    [](transactionsInternal& in) { return in.ForceCleanupQueue(); });
}

int32_t TransactionsInternal::CleanupQueueLength() const {
  return internalOr(*parent_, int32_t{0}, [](transactionsInternal& in) { return in.CleanupQueueLength(); });
}

bool TransactionsInternal::ClientCleanupEnabled() const {
  return internalOr(*parent_, false, [](transactionsInternal& in) { return in.ClientCleanupEnabled(); });
}

std::vector<quillon::TransactionLostATRLocation> TransactionsInternal::CleanupLocations() const {
  return internalOr(*parent_, std::vector<quillon::TransactionLostATRLocation>{},
                    [](transactionsInternal& in) { return in.CleanupLocations(); });
}

}  // namespace plover
