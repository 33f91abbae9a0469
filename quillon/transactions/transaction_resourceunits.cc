/*
 * Passes a request's resource units to a callback, errors going through the same check as results.
 */
#include "quillon/transactions/transaction_resourceunits.h"

#include "quillon/core/error_records.h"

namespace quillon {

void noopResourceUnitCallback(const ResourceUnitResult&) {}

void ReportResourceUnits(const TransactionResourceUnitCallback& cb, const std::optional<ResourceUnitResult>& units) {
  // Calling an empty std::function throws, so cb is tested as well.
  if (units && cb) cb(*units);
}

void ReportResourceUnitsError(const TransactionResourceUnitCallback& cb, const base::Error& err) {
  if (const KeyValueError* kv = base::As<KeyValueError>(err)) ReportResourceUnits(cb, kv->Internal.ResourceUnits);
}

}  // namespace quillon
