// A folder tree laid out from the fuzzer's bytes, for targets whose reader walks a directory (an
// archive, a backup location). The input is a run of entries, each a path and a content:
//
//   [1 byte: path length n] [n bytes: path] [2 bytes little-endian: content length m] [m bytes]
//
// A path ending in "/" makes a folder and takes no content. Paths stay inside the root: empty,
// "." and ".." parts are dropped. A truncated entry ends the input; later entries of the same path
// replace earlier ones. scripts/fuzz_tree.py writes a real folder in this form, for seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz.h"
#include "fuzz/tempfile.h"

namespace tw_fuzz {

// Empties root, then lays the entries out below it.
inline void LayOutTree(const std::filesystem::path& root, const uint8_t* data, std::size_t size) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root, ec);
  std::string_view in = Text(data, size);
  for (int entries = 0; entries < 256 && !in.empty(); ++entries) {
    const std::size_t n = static_cast<uint8_t>(in[0]);
    if (in.size() < 1 + n) return;
    const std::string_view raw = in.substr(1, n);
    in.remove_prefix(1 + n);
    std::filesystem::path rel;
    for (std::size_t at = 0; at <= raw.size();) {
      std::size_t slash = raw.find('/', at);
      if (slash == std::string_view::npos) slash = raw.size();
      const std::string_view part = raw.substr(at, slash - at);
      if (!part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos) rel /= part;
      at = slash + 1;
    }
    const bool folder = !raw.empty() && raw.back() == '/';
    if (rel.empty()) continue;
    const std::filesystem::path path = root / rel;
    if (folder) {
      std::filesystem::create_directories(path, ec);
      continue;
    }
    if (in.size() < 2) return;
    const std::size_t m = static_cast<uint8_t>(in[0]) | static_cast<std::size_t>(static_cast<uint8_t>(in[1])) << 8;
    if (in.size() < 2 + m) return;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::remove_all(path, ec);
    WriteFile(path, reinterpret_cast<const uint8_t*>(in.data() + 2), m);
    in.remove_prefix(2 + m);
  }
}

}  // namespace tw_fuzz
