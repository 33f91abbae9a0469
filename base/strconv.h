// Go's strconv quoting, for error texts that quote user input the way Go's messages do
// (`parse "x": ...`, `invalid URL escape "%zz"`).
//
// Quote follows strconv.Quote exactly for ASCII and for invalid UTF-8 (each bad byte as \xNN).
// For other characters it needs Unicode's category tables, which we do not carry: separators,
// format characters, C1 controls and private-use characters are escaped (\u00a0, \u2028, \ufeff),
// everything else is kept as is. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

// strconv.Quote: a double-quoted Go string literal for s.
std::string Quote(std::string_view s);

}  // namespace base
