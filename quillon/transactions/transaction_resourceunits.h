// Reporting what the server charged a transaction's requests: each key-value result, and each
// key-value error that says so, hands its resource units to the transaction's callback.
#pragma once

#include <functional>
#include <optional>

#include "base/error.h"
#include "quillon/core/resource_units.h"

namespace quillon {

using TransactionResourceUnitCallback = std::function<void(const ResourceUnitResult&)>;

// The default callback: the units go nowhere.
void noopResourceUnitCallback(const ResourceUnitResult&);

// Calls cb with the units when there are any.
void ReportResourceUnits(const TransactionResourceUnitCallback& cb, const std::optional<ResourceUnitResult>& units);
// Calls cb with the units of the key-value error in err's chain, when it carries any.
void ReportResourceUnitsError(const TransactionResourceUnitCallback& cb, const base::Error& err);

}  // namespace quillon
