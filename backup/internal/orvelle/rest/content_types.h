// The content types of the bodies this package sends to the cluster's REST endpoints; internal to
// the package's sources.
#pragma once

#include <string_view>

namespace backup::orvelle::rest {

inline constexpr std::string_view kForm = "application/x-www-form-urlencoded";
inline constexpr std::string_view kJSON = "application/json";

}  // namespace backup::orvelle::rest
