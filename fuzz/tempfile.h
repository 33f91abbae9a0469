// A scratch folder per fuzzing process, for targets whose parser reads a file by its path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <filesystem>
#include <fstream>
#include <string>

namespace tw_fuzz {

// <temp>/tw-fuzz-<name>-<pid>, made on first use and left for the system's temporary-file
// cleaning (a crashing run could not remove it anyway).
inline const std::filesystem::path& ScratchDir(const char* name) {
  static const std::filesystem::path dir = [name] {
    std::filesystem::path d =
        std::filesystem::temp_directory_path() / (std::string("tw-fuzz-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Writes the bytes to path, replacing what was there.
inline void WriteFile(const std::filesystem::path& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace tw_fuzz
