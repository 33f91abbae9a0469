// The texts that name the core client to a server: the client-info JSON of every key-value HELLO
// (and of the HTTP requests' User-Agent), and the address of an endpoint without its scheme.
//
// Thread safety: both functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// The core client's name and version, as it introduces itself.
inline constexpr std::string_view kClientName = "quillon/v10.9.0";

// {"a": kClientName (then one blank and userAgent when it is not empty), "i": id}, compact and
// escaped as Go's encoder does (<, > and & as \u003c, \u003e, \u0026; a byte that is not UTF-8
// as U+FFFD). Should the writer fail all the same, that is logged at debug and the text is empty.
std::string clientInfoString(std::string_view id, std::string_view userAgent);

// What follows the first "://", or the address unchanged when it has none.
std::string trimSchemePrefix(std::string_view address);

}  // namespace quillon
