/*
 * Compares and serialises the built-in kind of reason; the cast makes a reason of another
 * implementation unequal even when its flags and description match.
 */
#include "quillon/core/retry_reason.h"

#include "base/json.h"

namespace quillon {

bool retryReason::Equals(const RetryReason& other) const {
  const auto* o = dynamic_cast<const retryReason*>(&other);
  return o != nullptr && o->allowsNonIdempotentRetry_ == allowsNonIdempotentRetry_ &&
         o->alwaysRetry_ == alwaysRetry_ && o->description_ == description_;
}

void retryReason::MarshalJSON(base::JsonWriter& w) const { w.String(description_); }

}  // namespace quillon
