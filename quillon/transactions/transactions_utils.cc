/*
 * Conversions between a transaction's durability level, the key-value level and the stored
 * shorthand, plus the time limits of one write. The conversion to the key-value level refuses what
 * it does not know, while both shorthand directions fall back to Majority. No state is shared
 * between the functions.
 */
#include "quillon/transactions/transactions_utils.h"

#include "base/timer.h"
#include "quillon/core/log.h"
#include "quillon/transactions/transactions_config.h"

namespace quillon {

void logEmptyContinuationCall() {
  LogExf(LogError, 0, "transactions continuation called twice or never set; call ignored");
}

base::Result<memd::DurabilityLevel> transactionsDurabilityLevelToMemd(TransactionDurabilityLevel level) {
  switch (level) {
    case TransactionDurabilityLevelUnknown:
      return std::unexpected(base::Error::New("unexpected unset durability level"));
    case TransactionDurabilityLevelNone:
      return memd::DurabilityLevel{};
    case TransactionDurabilityLevelMajority:
      return memd::DurabilityLevelMajority;
    case TransactionDurabilityLevelMajorityAndPersistToActive:
      return memd::DurabilityLevelMajorityAndPersistOnMaster;
    case TransactionDurabilityLevelPersistToMajority:
      return memd::DurabilityLevelPersistToMajority;
  }
  // Reached by a value that names no enumerator, such as 5 or -1, which a cast can produce.
  return std::unexpected(base::Error::New("unexpected durability level"));
}

std::string transactionsDurabilityLevelToShorthand(TransactionDurabilityLevel level) {
  switch (level) {
    case TransactionDurabilityLevelNone:
      return "n";
    case TransactionDurabilityLevelMajorityAndPersistToActive:
      return "pa";
    case TransactionDurabilityLevelPersistToMajority:
      return "pm";
    default:
      // Majority lands here together with the unset level and unknown values, so "m" does not read
      // back to the exact level for those.
      return "m";
  }
}

TransactionDurabilityLevel transactionsDurabilityLevelFromShorthand(std::string_view shorthand) {
  if (shorthand == "n") return TransactionDurabilityLevelNone;
  if (shorthand == "pa") return TransactionDurabilityLevelMajorityAndPersistToActive;
  if (shorthand == "pm") return TransactionDurabilityLevelPersistToMajority;
  return TransactionDurabilityLevelMajority;
}

transactionsMutationTimeoutsResult transactionsMutationTimeouts(base::Duration timeout,
                                                                TransactionDurabilityLevel level) {
  transactionsMutationTimeoutsResult r;
  if (timeout <= base::Duration::zero()) return r;
  r.deadline = base::Timer::Due(timeout);
  // Relies on the enumerators' order: None must stay below Majority, and levels that wait must
  // stay at or above it. With 2500 ms, Majority gets a deadline and a 2500 ms durability timeout;
  // None gets the deadline alone.
  if (level >= TransactionDurabilityLevelMajority) r.durabilityTimeout = timeout;
  return r;
}

}  // namespace quillon
