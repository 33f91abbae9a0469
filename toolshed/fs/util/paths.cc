/*
 * Clean builds its result in one left-to-right pass, appending elements to out and cutting it back
 * at a ".." that has something to remove; JoinElements relies on it for tidying.
 */
#include "toolshed/fs/util/paths.h"

namespace toolshed::fs::util {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of out that ".." may not remove: the root, or the leading ".." elements of a relative path.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last element with the slash before it: "a/b" becomes "a", while "/a" stops at
        // dotdot and keeps "/".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // In "a/../.." the second ".." lands here with out empty; raising dotdot keeps a later
        // ".." from removing it.
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinElements(std::span<const std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Clean would turn an empty string into ".", so that case bypasses it.
  return any ? Clean(joined) : std::string();
}

bool IsPathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace toolshed::fs::util
