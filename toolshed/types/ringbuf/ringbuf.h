// A fixed ring of slots used as a double-ended queue; every operation is constant time.
//
// One slot always stays free to tell full from empty, so a ring of n slots holds n - 1 elements;
// pushes onto a full ring are refused, never overwrite. Elements are default-constructible values
// (an empty slot holds T{}).
//
// Thread safety: none; a ring shared between tasks is guarded by its user.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace toolshed::types::ringbuf {

template <class T>
class Ringbuf {
 public:
  Ringbuf() = default;
  explicit Ringbuf(std::size_t slots) : items_(slots) {}

  bool PushBack(T v) {
    if (Full()) return false;
    items_[tail_] = std::move(v);
    tail_ = Next(tail_);
    return true;
  }

  bool PushFront(T v) {
    if (Full()) return false;
    head_ = Prev(head_);
    items_[head_] = std::move(v);
    return true;
  }

  std::optional<T> PopFront() {
    if (Empty()) return std::nullopt;
    std::optional<T> v(std::exchange(items_[head_], T{}));
    head_ = Next(head_);
    return v;
  }

  std::optional<T> PopBack() {
    if (Empty()) return std::nullopt;
    tail_ = Prev(tail_);
    return std::optional<T>(std::exchange(items_[tail_], T{}));
  }

  std::size_t Len() const { return tail_ >= head_ ? tail_ - head_ : tail_ + items_.size() - head_; }
  // Slots less the one kept free; 0 for a ring without slots.
  std::size_t Cap() const { return items_.empty() ? 0 : items_.size() - 1; }
  bool Empty() const { return head_ == tail_; }
  // Also true for a ring without slots, so nothing ever indexes into it.
  bool Full() const { return Len() + 1 >= items_.size(); }

  // Calls fn on each element, front to back.
  template <class Fn>
  void Iter(Fn&& fn) const {
    if (tail_ >= head_) {
      for (std::size_t i = head_; i < tail_; ++i) fn(items_[i]);
      return;
    }
    for (std::size_t i = head_; i < items_.size(); ++i) fn(items_[i]);
    for (std::size_t i = 0; i < tail_; ++i) fn(items_[i]);
  }

 private:
  std::size_t Next(std::size_t i) const { return i + 1 == items_.size() ? 0 : i + 1; }
  std::size_t Prev(std::size_t i) const { return i == 0 ? items_.size() - 1 : i - 1; }

  std::size_t head_ = 0;  // first element
  std::size_t tail_ = 0;  // one past the last element
  std::vector<T> items_;
};

// A ring of exactly `slots` slots (holding slots - 1 elements).
template <class T>
Ringbuf<T> NewRingbuf(std::size_t slots) {
  return Ringbuf<T>(slots);
}

}  // namespace toolshed::types::ringbuf
