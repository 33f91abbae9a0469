// The stand-in's SSTable file format (README.md in this folder has the layout), written by the
// writer and read by the shared library's reader. Header only, so both link nothing but CRC32C.
//
// A table is append-only: a 16-byte header, then self-delimiting records, each with its length and
// a CRC32C. A prefix of a table that ends at a record boundary is a valid table, and so is the
// concatenation of a table's consecutive byte ranges: that is how the backup copies tables.
//
// Integers are little-endian (this code runs on x86-64 only). Pure functions; call from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crc32c/crc32c.h"

namespace standin::vorrik {

static_assert(std::endian::native == std::endian::little, "the table format is little-endian");

inline constexpr std::string_view kMagic = "VRKSSTBL";
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;  // magic, version, CRC32C of both
// Body: sequence number, three lengths. Frame: the body's length before it, a CRC32C after it.
inline constexpr std::size_t kBodyFixedSize = 8 + 3 * 4;
inline constexpr std::size_t kFrameSize = 4 + 4;

namespace format_detail {
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
}  // namespace format_detail

inline void AppendHeader(std::string& out) {
  const std::size_t start = out.size();
  out.append(kMagic);
  format_detail::Store<uint32_t>(out, kFormatVersion);
  format_detail::Store<uint32_t>(out, crc32c::Value(std::string_view(out).substr(start, 12)));
}

// Appends one framed record; false (and nothing appended) when the parts do not fit the 32-bit
// lengths.
inline bool AppendRecord(std::string& out, uint64_t seqno, std::string_view key, std::string_view meta,
                         std::string_view value) {
  const uint64_t body = kBodyFixedSize + uint64_t{key.size()} + meta.size() + value.size();
  if (body > UINT32_MAX) return false;
  const std::size_t start = out.size();
  out.reserve(start + kFrameSize + body);
  format_detail::Store<uint32_t>(out, static_cast<uint32_t>(body));
  format_detail::Store<uint64_t>(out, seqno);
  format_detail::Store<uint32_t>(out, static_cast<uint32_t>(key.size()));
  format_detail::Store<uint32_t>(out, static_cast<uint32_t>(meta.size()));
  format_detail::Store<uint32_t>(out, static_cast<uint32_t>(value.size()));
  out.append(key).append(meta).append(value);
  format_detail::Store<uint32_t>(out, crc32c::Value(std::string_view(out).substr(start)));
  return true;
}

// One decoded record; the views point into the table's bytes.
struct RecordView {
  uint64_t seqno = 0;
  std::string_view key;
  std::string_view meta;
  std::string_view value;
  std::size_t end = 0;  // offset of the next record
};

// The error text of a table whose header is wrong; empty when it is right.
inline std::string CheckHeader(std::string_view table) {
  if (table.size() < kHeaderSize) return fmt::format("{} bytes, too short for the table header", table.size());
  if (table.substr(0, kMagic.size()) != kMagic) return "not a table: bad magic";
  if (format_detail::Load<uint32_t>(table.data() + 12) != crc32c::Value(table.substr(0, 12)))
    return "header checksum mismatch";
  if (const uint32_t v = format_detail::Load<uint32_t>(table.data() + 8); v != kFormatVersion)
    return fmt::format("unsupported format version {}", v);
  return {};
}

// The record that starts at `offset` (below table.size()), checked against its length and CRC.
inline std::expected<RecordView, std::string> DecodeRecord(std::string_view table, std::size_t offset) {
  using format_detail::Load;
  const std::size_t left = table.size() - offset;
  if (left < 4) return std::unexpected(fmt::format("record at offset {} is cut short", offset));
  const uint32_t body = Load<uint32_t>(table.data() + offset);
  if (body < kBodyFixedSize)
    return std::unexpected(fmt::format("record at offset {} has length {}, below the minimum", offset, body));
  if (left - 4 < uint64_t{body} + 4) return std::unexpected(fmt::format("record at offset {} is cut short", offset));
  const char* p = table.data() + offset;
  if (Load<uint32_t>(p + 4 + body) != crc32c::Value(p, 4 + std::size_t{body}))
    return std::unexpected(fmt::format("checksum mismatch in record at offset {}", offset));
  const uint64_t key = Load<uint32_t>(p + 12), meta = Load<uint32_t>(p + 16), value = Load<uint32_t>(p + 20);
  if (kBodyFixedSize + key + meta + value != body)
    return std::unexpected(fmt::format("record at offset {}: field lengths disagree with its length", offset));
  const char* data = p + 4 + kBodyFixedSize;
  return RecordView{Load<uint64_t>(p + 4), std::string_view(data, key), std::string_view(data + key, meta),
                    std::string_view(data + key + meta, value), offset + kFrameSize + body};
}

}  // namespace standin::vorrik
