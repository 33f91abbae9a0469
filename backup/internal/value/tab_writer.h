// The elastic-tab layout of the transfer reports.
//
// Text is cut into lines at '\n' and into cells at '\t'. A cell ended by a tab belongs to a
// column; the cells of one column in consecutive lines (a column block) are padded with blanks,
// left-aligned, to the widest cell's length in characters plus 1, and at least 4. The text after a
// line's last tab is written unpadded, and a '|' goes before every cell of a line but the first.
// Only '\t' and '\n' are special: the reports contain no other control characters.
//
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace backup::value::detail {

// The whole text laid out, as a tab writer flushed once at its end gives it.
std::string FormatTabs(std::string_view text);

}  // namespace backup::value::detail
