// Test helpers: a reader over a byte buffer and a writer that records its writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "binwire/io.h"

namespace binwire::testing {

inline std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Hands out at most `chunk` bytes per read, then ErrEOF.
class BufferReader {
 public:
  explicit BufferReader(std::vector<uint8_t> data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  Reader reader() {
    return [this](std::span<uint8_t> out) -> IoResult {
      ++reads_;
      if (pos_ == data_.size()) return {0, ErrEOF};
      const size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
      pos_ += n;
      return {n, {}};
    };
  }
  size_t consumed() const { return pos_; }
  int reads() const { return reads_; }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  int reads_ = 0;
};

}  // namespace binwire::testing
