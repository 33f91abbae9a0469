// Splitting of dotted collection strings ("bucket.scope.collection") whose names may hold an
// escaped separator ("my\.bucket.scope").
//
// The separator and the escape are Unicode code points; the text is UTF-8 (a byte that starts no
// well-formed sequence counts as one character and is kept as it is). An escape escapes only the
// character right after it, and an escape that follows an escape still escapes: esc esc sep does
// not split. Pure functions; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace backup::utils {

// The parts between the unescaped separators, each passed through ReverseEscapeString: k such
// separators give k + 1 parts, the empty text one empty part, a separator at the end an empty
// last part.
std::vector<std::string> EscapeAwareSplit(std::string_view text, char32_t sep, char32_t esc);

// The text with every esc+sep pair replaced by sep; other escapes stay.
std::string ReverseEscapeString(std::string_view text, char32_t sep, char32_t esc);

}  // namespace backup::utils
