// The SDK's durability and analytics encryption levels and the texts they travel as: the
// durability level in the form the cluster's management interface takes (bucket settings, the
// key-value operation managers), the encryption level as an analytics remote link states it.
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plover {

enum DurabilityLevel : uint8_t {
  DurabilityLevelUnknown = 0,
  DurabilityLevelNone = 1,
  DurabilityLevelMajority = 2,
  DurabilityLevelMajorityAndPersistOnMaster = 3,
  DurabilityLevelPersistToMajority = 4,
};

enum AnalyticsEncryptionLevel : uint8_t {
  AnalyticsEncryptionLevelNone = 0,
  AnalyticsEncryptionLevelHalf = 1,
  AnalyticsEncryptionLevelFull = 2,
};

// "none", "majority", "majorityAndPersistActive" (the server's own name for it) or
// "persistToMajority"; any other level, unknown included, is an invalid argument.
base::Result<std::string> toManagementAPI(DurabilityLevel level);

// "none", "half" or "full"; empty for any other value.
std::string_view String(AnalyticsEncryptionLevel level);

}  // namespace plover
