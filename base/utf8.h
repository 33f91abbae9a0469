// UTF-8 as Go's unicode/utf8 reads and writes it.
//
// Go treats any byte that does not start a well-formed sequence (stray continuation bytes, overlong
// forms, surrogate halves, values past U+10FFFF, cut-off sequences) as one rune U+FFFD of width 1.
// The JSON writer and reader and the quoting helpers rely on that exact rule so that their output
// matches Go's byte for byte. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed: 0 only for empty input
};

// utf8.DecodeRuneInString: the first rune of s; {kRuneError, 1} when s does not start with a
// well-formed sequence, {kRuneError, 0} when s is empty.
DecodedRune DecodeRune(std::string_view s);

// utf8.AppendRune: surrogate halves and values past kMaxRune are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// utf8.ValidString.
bool ValidUtf8(std::string_view s);

}  // namespace base
