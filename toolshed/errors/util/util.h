// Small error-chain queries shared by the tooling library: text search and the innermost cause.
//
// Pure functions over immutable errors; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace toolshed::errors::util {

// Whether err is present and its text contains substr.
bool Contains(const base::Error& err, std::string_view substr);

// The innermost error: follows single-cause wrapping until an error has no cause. An error that
// wraps several causes (a join, or Errorf with several errors) ends the walk, as Go's
// errors.Unwrap gives nothing for those. A nil error gives nil.
base::Error Unwrap(base::Error err);

}  // namespace toolshed::errors::util
