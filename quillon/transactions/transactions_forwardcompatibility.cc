/*
 * Turns the requirements stored for one stage into a single verdict: proceed, fail, or fail with a
 * wait before retrying. The check walks the stage's list in order, tries the protocol version
 * first and the extension second, and stops at the first entry that neither one meets.
 */
#include "quillon/transactions/transactions_forwardcompatibility.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strconv.h"
#include "quillon/core/errors.h"

namespace quillon {

std::optional<TransactionForwardCompatibilityMap> jsonForwardCompatToForwardCompat(
    const std::optional<jsonForwardCompatibilityMap>& stored) {
  if (!stored) return std::nullopt;
  // An absent map stays absent instead of becoming an empty one; both lead to a compatible verdict
  // later.
  return TransactionForwardCompatibilityMap(stored->begin(), stored->end());
}

base::Result<bool> checkForwardCompatProtocol(std::string_view version) {
  // Not an error, so an entry that names only an extension still reaches the extension test.
  if (version.empty()) return false;
  const std::size_t dot = version.find('.');
  const std::string message = fmt::format("invalid protocol string: {}", version);
  if (dot == std::string_view::npos || version.find('.', dot + 1) != std::string_view::npos)
    return std::unexpected(base::Error::New(message));
  auto number = [&](std::string_view part) -> base::Result<int64_t> {
    base::Result<int64_t> n = base::Atoi(part);
    if (!n) return std::unexpected(wrapError(n.error(), message));
    return n;
  };
  base::Result<int64_t> major = number(version.substr(0, dot));
  if (!major) return std::unexpected(major.error());
  // A differing major settles the answer before the minor is parsed, so "1.y" is satisfied and
  // "3.y" is not, both without an error.
  if (*major > protocolMajor) return false;
  if (*major < protocolMajor) return true;
  base::Result<int64_t> minor = number(version.substr(dot + 1));
  if (!minor) return std::unexpected(minor.error());
  return *minor <= protocolMinor;
}

base::Result<forwardCompatCheckResult> checkForwardCompatability(std::string_view stage,
                                                                 const TransactionForwardCompatibilityMap* fc) {
  if (fc == nullptr) return forwardCompatCheckResult{};
  auto it = fc->find(std::string(stage));
  if (it == fc->end()) return forwardCompatCheckResult{};
  for (const TransactionForwardCompatibilityEntry& entry : it->second) {
    base::Result<bool> satisfied = checkForwardCompatProtocol(entry.ProtocolVersion);
    // Malformed text ends the check even when the same entry names a supported extension.
    if (!satisfied) return std::unexpected(satisfied.error());
    if (*satisfied) continue;
    if (!entry.ProtocolExtension.empty() &&
        std::find(supportedforwardCompatExtensions.begin(), supportedforwardCompatExtensions.end(),
                  entry.ProtocolExtension) != supportedforwardCompatExtensions.end())
      continue;
    // Later entries are never looked at, so a malformed one behind this goes unreported.
    if (entry.Behaviour == "r")
      return forwardCompatCheckResult{false, true, std::chrono::milliseconds(entry.RetryInterval)};
    return forwardCompatCheckResult{false, false, {}};
  }
  return forwardCompatCheckResult{};
}

}  // namespace quillon
