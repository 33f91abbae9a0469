// Test helpers of the codec: a Stream over bytes in memory that records every Write call, and hex
// text both ways. Used by the package's tests, its fuzz target and its benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillon/memd/conn.h"

namespace quillon::memd::testing {

// "80 01 00" (spaces optional) to bytes.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  int nibbles = 0;
  uint8_t cur = 0;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    cur = static_cast<uint8_t>(cur << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(cur);
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// "" when every non-empty Bytes of `p` lies inside the one body buffer of `body_len` bytes it was
// read into, else what does not.
inline std::string ViewsOutsideBody(const Packet& p, std::size_t body_len) {
  const uint8_t* body = nullptr;
  std::string bad;
  auto check = [&](const char* what, const Bytes& b) {
    if (b.empty()) return;
    if (b.owner() == nullptr) {
      bad += fmt::format("{} owns no body; ", what);
      return;
    }
    const auto* start = static_cast<const uint8_t*>(b.owner().get());
    if (body == nullptr) body = start;
    if (start != body) bad += fmt::format("{} is in another buffer; ", what);
    if (b.data() < start || b.data() + b.size() > start + body_len) bad += fmt::format("{} lies outside the body; ", what);
  };
  check("key", p.key);
  check("extras", p.extras);
  check("value", p.value);
  if (p.open_tracing_frame) check("trace context", p.open_tracing_frame->trace_context);
  if (p.user_impersonation_frame) check("user", p.user_impersonation_frame->user);
  for (const UnsupportedFrame& f : p.unsupported_frames) check("unsupported frame", f.data);
  return bad;
}

// Reads hand out at most `chunk` bytes each, then base::ErrEOF (or `end_error`); writes are kept,
// one entry per call, and may be made to fail.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::vector<uint8_t> input = {}, std::size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}

  IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == input_.size()) return {0, end_error ? end_error : base::ErrEOF};
    const std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    if (write_error) return {0, write_error};
    const std::size_t n = std::min(data.size(), write_limit);
    writes.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, {}};
  }

  void Feed(std::span<const uint8_t> more) { input_.insert(input_.end(), more.begin(), more.end()); }
  std::size_t consumed() const { return pos_; }

  std::vector<std::vector<uint8_t>> writes;
  base::Error write_error;
  base::Error end_error;
  std::size_t write_limit = SIZE_MAX;  // a Write takes at most this many bytes

 private:
  std::vector<uint8_t> input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace quillon::memd::testing
