// The transactions engine's configuration vocabulary that every part of the engine shares: the
// durability levels of transactional writes with their text names, the ATR locations and the
// callables through which the engine finds the agent of a bucket.
//
// Agents are not owned here: they belong to the agent group, which outlives every transaction
// (the connection closes the transactions manager before its agents).
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quillon/transactions/transaction_logger.h"
#include "quillon/transactions/transaction_resourceunits.h"
#include "quillon/transactions/transactions_hooks.h"

namespace quillon {

class Agent;

enum TransactionDurabilityLevel : int {
  TransactionDurabilityLevelUnknown = 0,
  TransactionDurabilityLevelNone = 1,
  TransactionDurabilityLevelMajority = 2,
  TransactionDurabilityLevelMajorityAndPersistToActive = 3,
  TransactionDurabilityLevelPersistToMajority = 4,
};

// "UNSET", "NONE", "MAJORITY", "MAJORITY_AND_PERSIST_TO_ACTIVE", "PERSIST_TO_MAJORITY"; empty for
// any other value.
std::string transactionDurabilityLevelToString(TransactionDurabilityLevel level);
// The names back; any other text (other case included) fails with "invalid durability level string".
base::Result<TransactionDurabilityLevel> transactionDurabilityLevelFromString(std::string_view text);

// Where ATRs are written: an agent (none: unset), the user requests are made for, and the
// collection.
struct TransactionATRLocation {
  ::quillon::Agent* Agent = nullptr;
  std::string OboUser;
  std::string ScopeName;
  std::string CollectionName;

  // "bucket.scope.collection", an empty scope or collection as "_default"; empty without an
  // agent; wrapped in "<md>" tags while log redaction is on.
  std::string String() const;
  // Always wrapped.
  std::string Redacted() const;
};

// A collection whose ATRs lost-transaction cleanup watches.
struct TransactionLostATRLocation {
  std::string BucketName;
  std::string ScopeName;
  std::string CollectionName;

  std::string String() const;
  std::string Redacted() const;
  friend auto operator<=>(const TransactionLostATRLocation&, const TransactionLostATRLocation&) = default;
};

struct TransactionsBucketAgent {
  ::quillon::Agent* Agent = nullptr;
  std::string OboUser;
};

// Resolves a bucket name to its agent and on-behalf-of user.
using TransactionsBucketAgentProviderFn = std::function<base::Result<TransactionsBucketAgent>(const std::string&)>;
using TransactionsLostCleanupATRLocationProviderFn =
    std::function<base::Result<std::vector<TransactionLostATRLocation>>()>;

// Per-transaction overrides; a zero or absent field leaves the manager's value. Config of a
// Transaction reports a transaction's effective settings in the same record.
struct TransactionOptions {
  TransactionATRLocation CustomATRLocation;
  base::Duration ExpirationTime{};
  TransactionDurabilityLevel DurabilityLevel = TransactionDurabilityLevelUnknown;
  base::Duration KeyValueTimeout{};
  TransactionsBucketAgentProviderFn BucketAgentProvider;
  std::shared_ptr<::quillon::TransactionLogger> TransactionLogger;
  struct {
    std::shared_ptr<TransactionHooks> Hooks;
    TransactionResourceUnitCallback ResourceUnitCallback;
  } Internal;
};

struct ResumeTransactionOptions {
  TransactionsBucketAgentProviderFn BucketAgentProvider;
  std::shared_ptr<::quillon::TransactionLogger> TransactionLogger;
  struct {
    TransactionResourceUnitCallback ResourceUnitCallback;
  } Internal;
};

// The bucket name of an agent; empty for none (and for a cluster-level agent).
const std::string& agentBucketName(const Agent* agent);

}  // namespace quillon

template <>
struct fmt::formatter<quillon::TransactionATRLocation> : fmt::formatter<std::string_view> {
  auto format(const quillon::TransactionATRLocation& l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(l.String(), ctx);
  }
};
template <>
struct fmt::formatter<quillon::TransactionLostATRLocation> : fmt::formatter<std::string_view> {
  auto format(const quillon::TransactionLostATRLocation& l, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(l.String(), ctx);
  }
};
