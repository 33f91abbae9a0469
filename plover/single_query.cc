// Single-query transactions: a query with AsTransaction runs as one transaction that the query
// service carries out alone, inside the run loop in single-query mode.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "plover/bucket.h"
#include "plover/cluster.h"
#include "plover/error_records.h"
#include "plover/errors.h"
#include "plover/errors_transactions.h"
#include "plover/providers.h"
#include "plover/query_options.h"
#include "plover/query_result.h"
#include "plover/runner.h"
#include "plover/transaction_attemptcontext.h"

namespace plover {

base::Result<QueryResult> TransactionAttemptContext::singleQueryStatement(std::shared_ptr<const Scope> scope,
                                                                          const std::string& statement,
                                                                          QueryOptions opts) {
  queryCall call;
  call.scope = std::move(scope);
  call.statement = statement;
  call.opts = std::move(opts);
  call.hookPoint = "query";
  call.txImplicit = true;
  base::Result<QueryResult> res = queryWrapper(std::move(call));
  if (!res || res->rowReady()) return res;
  // No row: the answer is all there is, and it may be the transaction's failure.
  if (base::Result<QueryMetaData> md = queryAnswerMetaData(*res); !md) return std::unexpected(md.error());
  return res;
}

base::Result<QueryResult> Transactions::singleQuery(const std::string& statement, const Scope* scope,
                                                    QueryOptions opts) const {
  return autoOpControl<QueryResult>(controller(), "", [&](std::shared_ptr<transactionsProvider>& p)
                                                          -> base::Result<QueryResult> {
    // The transaction has its own deadline; a second one could end the statement mid-transaction.
    if (!opts.Context.IsBackground())
      return std::unexpected(makeInvalidArgumentsError("cannot use context and transactions together"));
    TransactionOptions txOpts;
    if (opts.AsTransaction) {
      txOpts.DurabilityLevel = static_cast<DurabilityLevel>(opts.AsTransaction->DurabilityLevel);
      txOpts.Internal.Hooks = opts.AsTransaction->Internal.Hooks;
    }
    txOpts.Timeout = opts.Timeout;
    const std::shared_ptr<const Scope> statementScope = scope ? std::make_shared<const Scope>(*scope) : nullptr;

    std::optional<QueryResult> last;
    base::Result<TransactionResult> run = p->Run(
        [&](TransactionAttemptContext& ctx) -> base::Error {
          last.reset();
          base::Result<QueryResult> res = ctx.singleQueryStatement(statementScope, statement, opts);
          if (!res) return res.error();
          last = std::move(*res);
          return {};
        },
        &txOpts, true);
    if (!run) {
      if (base::As<TransactionExpiredError>(run.error())) return std::unexpected(ErrUnambiguousTimeout);
      return std::unexpected(run.error());
    }
    if (!last) return std::unexpected(base::Error::New("single-query transaction ended without a result"));
    last->setTransactionID(run->TransactionID);
    return std::move(*last);
  });
}

}  // namespace plover
