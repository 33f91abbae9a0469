#include "plover/providers.h"

namespace plover {

base::Result<TransactionResult> transactionsProviderFl::Run(const AttemptFunc&, const TransactionOptions*) {
  return std::unexpected(base::Error::New("transactions are not currently supported against the orvelle2 protocol"));
}

}  // namespace plover
