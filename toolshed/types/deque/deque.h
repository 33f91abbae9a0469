// A double-ended queue over a Ringbuf that grows instead of refusing pushes.
//
// Before a push onto a full ring, the elements move in order into a ring of 2 x length + 1 slots
// (at least 2, so a deque made with capacity 0 or 1 still takes every element).
//
// Thread safety: none; a deque shared between tasks is guarded by its user.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "toolshed/types/ringbuf/ringbuf.h"

namespace toolshed::types::deque {

template <class T>
class Deque {
 public:
  Deque() = default;
  explicit Deque(std::size_t slots) : rb_(slots) {}

  void PushBack(T v) {
    ReallocIfRequired();
    rb_.PushBack(std::move(v));
  }
  void PushFront(T v) {
    ReallocIfRequired();
    rb_.PushFront(std::move(v));
  }

  std::optional<T> PopFront() { return rb_.PopFront(); }
  std::optional<T> PopBack() { return rb_.PopBack(); }
  std::size_t Len() const { return rb_.Len(); }

  template <class Fn>
  void Iter(Fn&& fn) const {
    rb_.Iter(std::forward<Fn>(fn));
  }

  void Clear() {
    while (rb_.PopFront()) {
    }
  }

 private:
  void ReallocIfRequired() {
    if (!rb_.Full()) return;
    ringbuf::Ringbuf<T> bigger(std::max<std::size_t>(2 * rb_.Len() + 1, 2));
    while (std::optional<T> v = rb_.PopFront()) bigger.PushBack(std::move(*v));
    rb_ = std::move(bigger);
  }

  ringbuf::Ringbuf<T> rb_;
};

// `slots` is the initial ring size; the deque grows past it as needed.
template <class T>
Deque<T> NewDequeWithCapacity(std::size_t slots) {
  return Deque<T>(slots);
}

}  // namespace toolshed::types::deque
