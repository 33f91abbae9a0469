// A scratch folder per fuzzing process, for targets whose parser reads a file by its path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tw_fuzz {

// <temp>/tw-fuzz-<name>-<pid>, made on first use and removed when the process exits normally (a
// crashing run leaves it, with the input that crashed it, for the system's temporary-file cleaning).
inline const std::filesystem::path& ScratchDir(const char* name) {
  struct Dir {
    std::filesystem::path path;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir = [name] {
    std::filesystem::path d =
        std::filesystem::temp_directory_path() / (std::string("tw-fuzz-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return Dir{d};
  }();
  return dir.path;
}

// Writes the bytes to path, replacing what was there.
inline void WriteFile(const std::filesystem::path& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace tw_fuzz
