/*
 * Turns bytes into padded base64 text and back. Encoding packs three bytes at a time into a 24-bit
 * word and cuts it into four 6-bit indexes. Decoding reverses this through a 256-entry table built
 * at compile time, and one template serves both the vector and the string result. The first bad
 * byte ends decoding with an error carrying its offset.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  m.fill(kInvalid);
  // Stopping at 64 leaves out the literal's terminating NUL, so NUL, '=' and line breaks all stay
  // kInvalid and reach the slower checks in DecodeInto.
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error Corrupt(std::size_t offset) { return Error::New(fmt::format("illegal base64 data at input byte {}", offset)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

template <class Out>
Error DecodeInto(std::string_view src, Out& out) {
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  // One quantum of up to four symbols per round, as Go's decodeQuantum, so that errors point at
  // the same byte Go's do.
  while (si < src.size()) {
    uint8_t sym[4] = {0, 0, 0, 0};
    int len = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return {};
        // j counts symbols already read in this quantum: "Zm9vYg" ends with si 6 and j 2, giving
        // 4.
        return Corrupt(si - static_cast<std::size_t>(j));  // padding is required
      }
      char in = src[si++];
      uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        sym[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's ++j, so a line break uses up no symbol slot.
        --j;
        continue;
      }
      if (in != '=') return Corrupt(si - 1);
      // Padding: only after two or three symbols; after two a second '=' must follow.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);  // data after the padding
      // Two symbols yield one byte and three yield two.
      len = j;
      end = true;
      break;
    }
    // Slots not filled because of padding are still zero. "Zg==" gives 25 and 32, whose top eight
    // bits are 102, 'f'.
    uint32_t val = uint32_t(sym[0]) << 18 | uint32_t(sym[1]) << 12 | uint32_t(sym[2]) << 6 | sym[3];
    out.push_back(static_cast<typename Out::value_type>(val >> 16));
    if (len > 2) out.push_back(static_cast<typename Out::value_type>(val >> 8));
    if (len > 3) out.push_back(static_cast<typename Out::value_type>(val));
    if (end) break;
  }
  return {};
}

template <class Out>
Result<Out> Decode(std::string_view text) {
  Out out;
  // On failure the bytes decoded so far are dropped with out.
  if (Error err = DecodeInto(text, out)) return std::unexpected(std::move(err));
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 3 because size() - 3 would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    out += kAlphabet[v >> 6 & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(data[i]) << 16;
  if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
  out += kAlphabet[v >> 18 & 0x3F];
  out += kAlphabet[v >> 12 & 0x3F];
  out += rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=';
  out += '=';
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) { return Decode<std::vector<uint8_t>>(text); }

Result<std::string> Base64DecodeString(std::string_view text) { return Decode<std::string>(text); }

}  // namespace base
