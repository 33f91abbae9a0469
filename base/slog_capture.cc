#include "base/slog_capture.h"

#include <algorithm>

#include "base/gofmt.h"

namespace base::slog {

namespace {

// One key or value of a text-handler line as written: quoted (with its escapes) or up to `stop`.
std::string_view Token(std::string_view line, std::size_t& pos, char stop) {
  const std::size_t start = pos;
  if (pos < line.size() && line[pos] == '"') {
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos)
      if (line[pos] == '\\') ++pos;
    if (pos < line.size()) ++pos;
  } else {
    while (pos < line.size() && line[pos] != stop && line[pos] != ' ') ++pos;
  }
  return line.substr(start, std::min(pos, line.size()) - start);
}

// The pairs of one line, values as written.
std::vector<std::pair<std::string_view, std::string_view>> Pairs(std::string_view line) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::string_view key = Token(line, pos, '=');
    std::string_view value;
    if (pos < line.size() && line[pos] == '=') value = Token(line, ++pos, ' ');
    out.emplace_back(key, value);
    while (pos < line.size() && line[pos] == ' ') ++pos;
  }
  return out;
}

// Whether a value as written is `text`: the handler quotes exactly the texts that need it, as
// strconv.Quote does.
bool Written(std::string_view written, std::string_view text) {
  return written == text || (written.starts_with('"') && written == Quote(text));
}

}  // namespace

std::size_t Capture::Count(std::string_view msg, const Attrs& attrs) const {
  const std::string text = Text();
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const auto pairs = Pairs(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    auto has = [&](std::string_view key, std::string_view value) {
      return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return Written(p.first, key) && Written(p.second, value); });
    };
    if (has("msg", msg) && std::all_of(attrs.begin(), attrs.end(), [&](const auto& a) { return has(a.first, a.second); }))
      ++n;
  }
  return n;
}

}  // namespace base::slog
