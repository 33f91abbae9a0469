// The JSON reader and writer the backup module's data code selects, configured to behave exactly
// like the standard one: here that is base/json.h, which follows the platform's encoding/json
// rules byte for byte, so JSON is simply that. Code that reads or writes stored JSON through
// JSON gets the same bytes and the same decoding as through base::Marshal and base::Unmarshal.
//
// Stateless; any thread may use it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace backup::jsondata {

struct Config {
  template <class T>
  base::Result<std::string> Marshal(const T& v) const {
    return base::Marshal(v);
  }
  template <class T>
  base::Result<void> Unmarshal(std::string_view text, T& out) const {
    return base::Unmarshal(text, out);
  }
};

inline constexpr Config JSON{};

}  // namespace backup::jsondata
