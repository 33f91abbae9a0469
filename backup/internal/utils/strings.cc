/*
 * Splits UTF-8 text in one pass and unescapes each part once its end is known. Positions are byte
 * offsets that advance by the decoded size of each character.
 */
#include "backup/internal/utils/strings.h"

#include "base/utf8.h"

namespace backup::utils {

std::vector<std::string> EscapeAwareSplit(std::string_view text, char32_t sep, char32_t esc) {
  std::vector<std::string> parts;
  size_t part_start = 0;
  bool escaped = false;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    // With '.' and '\', "a\.b.c" passes the dot at byte 2 and splits at byte 4, giving "a.b" and
    // "c".
    if (r.rune == sep && !escaped) {
      parts.push_back(ReverseEscapeString(text.substr(part_start, i - part_start), sep, esc));
      part_start = i + static_cast<size_t>(r.size);
    }
    escaped = r.rune == esc;
    i += static_cast<size_t>(r.size);
  }
  parts.push_back(ReverseEscapeString(text.substr(part_start), sep, esc));
  return parts;
}

std::string ReverseEscapeString(std::string_view text, char32_t sep, char32_t esc) {
  std::string sep_text;
  base::AppendRune(sep_text, sep);
  std::string pair;
  base::AppendRune(pair, esc);
  pair += sep_text;

  std::string out;
  size_t pos = 0;
  // The search resumes behind the replaced pair, so a separator just written to the output is not
  // examined again.
  for (size_t hit; (hit = text.find(pair, pos)) != std::string_view::npos; pos = hit + pair.size()) {
    out.append(text.substr(pos, hit - pos));
    out += sep_text;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace backup::utils
