// The lost-transaction cleaner: finishes the expired attempts of clients that vanished, in the
// collections (locations) it watches. Only the interface and the no-op cleaner are here; the
// manager installs the no-op one until the cleaner itself exists.
//
// Thread safety: every cleaner accepts calls from any thread.
#pragma once

#include <optional>
#include <vector>

#include "quillon/transactions/transactions_cleanup.h"
#include "quillon/transactions/transactions_config.h"

namespace quillon {

class lostTransactionCleaner {
 public:
  virtual ~lostTransactionCleaner() = default;
  // The watched locations, in no fixed order; empty once Close has begun.
  virtual std::vector<TransactionLostATRLocation> ATRLocations() const = 0;
  // Registers a location; one already watched, or any once Close has begun, is ignored.
  virtual void AddATRLocation(const TransactionLostATRLocation& location) = 0;
  // Stops the cleaner; once it returns, no task of the cleaner uses an agent or the manager.
  virtual void Close() = 0;
  virtual std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() = 0;
};

// Used when lost cleanup is off: watches nothing.
class noopLostTransactionCleaner final : public lostTransactionCleaner {
 public:
  std::vector<TransactionLostATRLocation> ATRLocations() const override { return {}; }
  void AddATRLocation(const TransactionLostATRLocation&) override {}
  void Close() override {}
  std::optional<TransactionResourceUnitResult> GetAndResetResourceUnits() override { return std::nullopt; }
};

}  // namespace quillon
