/*
 * Turns the fields of the error records into their message texts when Error() is called. Sizes go
 * through one byte formatter, so quotas in MiB are converted to bytes first.
 */
#include "backup/internal/orvelle/rest/errors.h"

#include <algorithm>

#include <fmt/format.h>

#include "toolshed/strings/format/format.h"

namespace backup::orvelle::rest {

namespace {

// The refusal text below spells out "100MiB" itself, so the two have to change together.
constexpr int64_t kMinRAMQuota = 100;  // MiB
constexpr uint64_t kMiB = 1024 * 1024;

// A MiB count as bytes, for the byte formatter; nonsense quotas (negative, or beyond 64 bits of
// bytes) print as the nearest representable count instead of wrapping.
uint64_t MiBToBytes(int64_t mib) {
  if (mib <= 0) return 0;
  // The cap is 2^44 - 1 MiB, the largest count whose product with 2^20 still fits in 64 bits.
  return static_cast<uint64_t>(std::min<int64_t>(mib, static_cast<int64_t>(UINT64_MAX / kMiB))) * kMiB;
}

}  // namespace

std::string ErrNotFound::Error() const { return fmt::format("{} '{}' not found", resource, name); }

std::string ErrTimeoutReached::Error() const {
  return fmt::format("timeout after {} waiting for {}, please try again later", base::FormatDuration(timeout), action);
}

std::string ErrServiceNotSupported::Error() const {
  if (what.empty()) return fmt::format("this version of the {} Service doesn't support backup/restore", service);
  return fmt::format("this version of the {} Service doesn't support backing up/restoring {}", service, what);
}

std::string ErrUnsatisfiableRAMQuota::Error() const {
  namespace format = toolshed::strings::format;
  const std::string bytes = format::Bytes(MiBToBytes(quota));
  // The quota alone picks the wording: 50 is too small, while 100 and above is reported as too
  // large.
  if (quota < kMinRAMQuota)
    return fmt::format("memory quota {} for bucket '{}' is less than the minimum of 100MiB", bytes, name);
  std::string text = fmt::format("memory quota {} for bucket '{}' is too large to be provisioned", bytes, name);
  // Zero stands for unknown and drops this part; a negative amount is shown as zero bytes.
  if (available != 0)
    text += fmt::format(", the cluster only has {} of free memory", format::Bytes(static_cast<uint64_t>(std::max<int64_t>(available, 0))));
  return text;
}

}  // namespace backup::orvelle::rest
