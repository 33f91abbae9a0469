// Bytes: an immutable view of bytes that may share ownership of the buffer it points into, as a
// byte slice does in a garbage-collected language.
//
// A packet read from a connection keeps its whole body in one buffer; its key, extras, value and
// frame data are Bytes into that buffer, each holding a reference to it, so any of them stays valid
// for whoever keeps a copy, after the packet record has gone back to its pool. A Bytes made by
// Borrow owns nothing: whoever made it keeps the memory alive while the view is used (the usual
// case for a packet that is about to be written).
//
// Thread safety: a Bytes is a plain value; copies of one may be used from any thread (the shared
// reference count is atomic, the bytes are never written through a view).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillon::memd {

class Bytes {
 public:
  Bytes() = default;
  // A view that shares ownership of `owner`, which must hold [data, data + size).
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, std::size_t size)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  // A view of memory its caller keeps alive.
  static Bytes Borrow(std::span<const uint8_t> b) { return Bytes({}, b.data(), b.size()); }
  static Bytes Borrow(std::string_view s) {
    return Bytes({}, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // A copy in a buffer of its own.
  static Bytes Copy(std::span<const uint8_t> b) {
    if (b.empty()) return {};
    auto buf = std::make_shared_for_overwrite<uint8_t[]>(b.size());
    std::memcpy(buf.get(), b.data(), b.size());
    const uint8_t* p = buf.get();
    return Bytes(std::move(buf), p, b.size());
  }
  static Bytes Copy(std::string_view s) {
    return Copy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }
  // Bytes [off, off + len) of this view (the caller keeps within it), sharing its owner.
  Bytes Sub(std::size_t off, std::size_t len) const { return Bytes(owner_, data_ + off, len); }
  // The buffer this view keeps alive; null for a borrowed view.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // Same bytes (not the same buffer).
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

}  // namespace quillon::memd
