// The prefix that marks a development design document's name; shared by the view query and the
// view index manager, internal to plover.
#pragma once

#include <string_view>

namespace plover {

inline constexpr std::string_view kDevPrefix = "dev_";

}  // namespace plover
