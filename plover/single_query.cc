// Single-query transactions: the hook through which a query with AsTransaction reaches the
// transactions API.
#include "plover/cluster.h"
#include "plover/errors.h"
#include "plover/query_options.h"
#include "plover/query_result.h"

namespace plover {

base::Result<QueryResult> Transactions::singleQuery(const std::string&, const keyspace*, QueryOptions) const {
  // Refused before anything is sent: running the statement outside a transaction would lose the
  // atomicity the caller asked for.
  return std::unexpected(base::Wrap("single-query transactions are not built yet", ErrFeatureNotAvailable));
}

}  // namespace plover
