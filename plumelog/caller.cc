#include "plumelog/caller.h"

#include <fmt/format.h>

namespace plumelog {
namespace {

// The text after the last "/", or after the last backslash when there is no "/".
std::string_view LastComponent(std::string_view path) {
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the keyword "operator" starts at i (operator<, operator(), operator int, ...).
bool OperatorAt(std::string_view s, size_t i) {
  constexpr std::string_view kw = "operator";
  if (s.substr(i, kw.size()) != kw) return false;
  if (i > 0 && IsIdentChar(s[i - 1])) return false;
  return i + kw.size() >= s.size() || !IsIdentChar(s[i + kw.size()]);
}

}  // namespace

std::string callInfo::String() const {
  std::string_view fn = funcname.empty() ? std::string_view("???") : LastComponent(funcname);
  return fmt::format("{}() at {}:{}", fn, LastComponent(filename), line);
}

std::string FunctionName(std::string_view s) {
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);

  // The name runs from after the return type (the last blank outside template brackets) to the
  // parameter list (the first "(" outside them). "(*" opens a declarator of a returned function
  // pointer, not the parameter list.
  size_t start = 0, i = 0;
  int angle = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (OperatorAt(s, i)) {
      // The operator's own symbols and blanks ("operator()", "operator<<", "operator int").
      i += 8;
      if (s.substr(i, 2) == "()") i += 2;
      while (i < s.size() && s[i] != '(') ++i;
      break;
    }
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      --angle;
    } else if (angle == 0 && c == ' ') {
      start = i + 1;
    } else if (angle == 0 && c == '(') {
      if (s.substr(i, 2) != "(*") break;
      start = i + 2;
    }
    ++i;
  }
  std::string name(s.substr(start, i - start));

  // Lambdas follow their enclosing function's parameter list: "f(int)::<lambda(int)>".
  int paren = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '(') {
      ++paren;
    } else if (s[i] == ')') {
      --paren;
    } else if (paren == 0 && s.substr(i, 9) == "::<lambda") {
      name += "::<lambda>";
    }
  }
  return name;
}

callInfo NewCallInfo(const std::source_location& loc) {
  return callInfo{FunctionName(loc.function_name()), loc.file_name(), static_cast<int>(loc.line())};
}

}  // namespace plumelog
