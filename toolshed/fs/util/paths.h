// Lexical path helpers with the rules of Go's path/filepath on Linux, which the system's paths and
// messages assume: Join skips empty elements and cleans the result, Clean gives the shortest
// lexically equal path ("." for nothing). Neither touches the file system nor follows links.
//
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace toolshed::fs::util {

// The shortest path equal to `path` by purely lexical processing: repeated "/" folded, "." and
// ".." elements resolved (".." at the root stays at the root), no trailing "/". "" gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string JoinElements(std::span<const std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  const std::array<std::string_view, sizeof...(S)> parts{std::string_view(elems)...};
  return JoinElements(parts);
}

// Whether name stays one directory entry below the directory it is joined to: not empty, not "."
// or "..", and no "/" or NUL in it.
bool IsPathComponent(std::string_view name);

}  // namespace toolshed::fs::util
