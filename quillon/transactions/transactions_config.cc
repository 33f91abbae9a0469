/*
 * Converts durability levels to and from text and renders ATR locations for logs. One name table
 * serves both conversions, so they cannot disagree. Locations become bucket.scope.collection;
 * String wraps them according to the global redaction level, while Redacted does so regardless,
 * and both return an empty string without an agent or bucket name.
 */
#include "quillon/transactions/transactions_config.h"

#include <array>

#include <fmt/format.h>

#include "quillon/agent/agent.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {
// The position is the enum's numeric value, so the order must match it: index 2 is MAJORITY.
constexpr std::array<std::string_view, 5> kDurabilityNames = {"UNSET", "NONE", "MAJORITY",
                                                              "MAJORITY_AND_PERSIST_TO_ACTIVE", "PERSIST_TO_MAJORITY"};
}  // namespace

std::string transactionDurabilityLevelToString(TransactionDurabilityLevel level) {
  // A value outside the table gives an empty string, which the parser below rejects.
  if (level < 0 || static_cast<std::size_t>(level) >= kDurabilityNames.size()) return "";
  return std::string(kDurabilityNames[static_cast<std::size_t>(level)]);
}

// The match is exact and case-sensitive: "majority" is an error.
base::Result<TransactionDurabilityLevel> transactionDurabilityLevelFromString(std::string_view text) {
  for (std::size_t i = 0; i < kDurabilityNames.size(); ++i)
    if (kDurabilityNames[i] == text) return static_cast<TransactionDurabilityLevel>(i);
  return std::unexpected(base::Error::New("invalid durability level string"));
}

const std::string& agentBucketName(const Agent* agent) {
  // Gives the returned reference something lasting to point to when agent is null.
  static const std::string kNone;
  return agent ? agent->BucketName() : kNone;
}

namespace {
std::string locationText(const std::string& bucket, const std::string& scope, const std::string& collection) {
  // For example, "b", "" and "c" give "b._default.c".
  return bucket + "." + (scope.empty() ? "_default" : scope) + "." + (collection.empty() ? "_default" : collection);
}
// Locations are metadata: wrapped under either redaction level.
std::string redactedUnlessOff(std::string text) {
  const LogRedactLevel level = log_detail::global_redaction_level.load(std::memory_order_relaxed);
  if (level == RedactPartial || level == RedactFull) return "<md>" + text + "</md>";
  return text;
}
}  // namespace

std::string TransactionATRLocation::String() const {
  if (!Agent) return "";
  return redactedUnlessOff(locationText(agentBucketName(Agent), ScopeName, CollectionName));
}

std::string TransactionATRLocation::Redacted() const {
  if (!Agent) return "";
  return "<md>" + locationText(agentBucketName(Agent), ScopeName, CollectionName) + "</md>";
}

std::string TransactionLostATRLocation::String() const {
  if (BucketName.empty()) return "";
  return redactedUnlessOff(locationText(BucketName, ScopeName, CollectionName));
}

std::string TransactionLostATRLocation::Redacted() const {
  if (BucketName.empty()) return "";
  return "<md>" + locationText(BucketName, ScopeName, CollectionName) + "</md>";
}

}  // namespace quillon
