// Safe reading of FlatBuffers buffers that come from outside the process: the storage engine's
// generation metadata files and the system-event values inside its tables.
//
// FlatBuffers reads fields in place, trusting every offset. Nothing here is read before the
// FlatBuffers verifier has checked, from the root down, that every table, vector and string lies
// inside the buffer and is aligned; a buffer that fails is rejected, never read out of bounds.
// Tables with 64-bit fields also need the buffer itself at an 8-byte aligned address, which a
// buffer nested in another one's string field (4-byte aligned) or a value cut out of a table record
// does not have: AlignedBuffer copies the bytes to such an address first.
//
// Thread safety: an AlignedBuffer is a plain value; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <flatbuffers/flatbuffers.h>

namespace backup::value::flatbuffers {

// A copy of some bytes at an 8-byte aligned address. It owns the copy; tables read from it are
// valid as long as it lives.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::span<const uint8_t> bytes);
  explicit AlignedBuffer(std::string_view bytes)
      : AlignedBuffer(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.get()); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<uint64_t[]> words_;
  std::size_t size_ = 0;
};

// The root table T of buf once the verifier has accepted the whole buffer; nullptr when buf is
// shorter than its root offset, beyond FlatBuffers' 2 GiB limit, or not well formed.
template <class T>
const T* VerifiedRoot(const AlignedBuffer& buf) {
  if (buf.size() < sizeof(::flatbuffers::uoffset_t) || buf.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
  ::flatbuffers::Verifier verifier(buf.data(), buf.size());
  if (!verifier.VerifyBuffer<T>(nullptr)) return nullptr;
  return ::flatbuffers::GetRoot<T>(buf.data());
}

// The bytes of a string field; empty when the field is absent.
inline std::string_view Text(const ::flatbuffers::String* s) { return s ? s->string_view() : std::string_view(); }

// A collection's maximum TTL as the engine's tables give it: -1 when the TTL is marked valid and
// is 0, otherwise the stored value read as unsigned (never negative).
constexpr int64_t MaxTTL(bool ttl_valid, uint32_t max_ttl) {
  return ttl_valid && max_ttl == 0 ? -1 : static_cast<int64_t>(max_ttl);
}

}  // namespace backup::value::flatbuffers
