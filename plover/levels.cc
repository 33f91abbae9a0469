#include "plover/levels.h"

#include <fmt/format.h>

#include "plover/error_records.h"

namespace plover {

base::Result<std::string> toManagementAPI(DurabilityLevel level) {
  switch (level) {
    case DurabilityLevelNone:
      return "none";
    case DurabilityLevelMajority:
      return "majority";
    case DurabilityLevelMajorityAndPersistOnMaster:
      return "majorityAndPersistActive";
    case DurabilityLevelPersistToMajority:
      return "persistToMajority";
    default:
      return std::unexpected(
          makeInvalidArgumentsError(fmt::format("unknown durability level: {}", static_cast<unsigned>(level))));
  }
}

std::string_view String(AnalyticsEncryptionLevel level) {
  switch (level) {
    case AnalyticsEncryptionLevelNone:
      return "none";
    case AnalyticsEncryptionLevelHalf:
      return "half";
    case AnalyticsEncryptionLevelFull:
      return "full";
    default:
      return "";
  }
}

}  // namespace plover
