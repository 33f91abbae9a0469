// The lower-case hex digits that Go's quoting, its JSON escapes and the text handler write, kept
// once for the writers inside base. Not part of base's interface.
#pragma once

namespace base::detail {

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace base::detail
