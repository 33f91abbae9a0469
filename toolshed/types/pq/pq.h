// A max-priority queue: the item with the highest Priority comes out first.
//
// The heap's sift rules are fixed (a child moves above its parent, or is chosen over its sibling,
// only when strictly higher), so items of equal priority leave in an order callers rely on: the
// data ranges are walked in exactly this order. Do not swap in std::priority_queue or
// std::pop_heap, which break ties differently.
//
// Thread safety: none; a queue shared between tasks is guarded by its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/error.h"

namespace toolshed::types::pq {

template <class T>
struct Item {
  T payload{};
  int64_t priority = 0;
};

template <class T>
class PriorityQueue {
 public:
  PriorityQueue() = default;
  explicit PriorityQueue(std::size_t capacity) { inner_.reserve(capacity); }

  void Enqueue(Item<T> item) {
    inner_.push_back(std::move(item));
    SiftUp(inner_.size() - 1);
  }

  // Removes and returns the highest item. The queue must not be empty: callers check Len first;
  // breaking that stops the process rather than reading past the list.
  Item<T> Dequeue() {
    if (inner_.empty()) {
      std::fputs("PriorityQueue.Dequeue called on an empty queue\n", stderr);
      std::abort();
    }
    const std::size_t last = inner_.size() - 1;
    std::swap(inner_[0], inner_[last]);
    SiftDown(0, last);
    Item<T> out = std::move(inner_.back());
    inner_.pop_back();
    return out;
  }

  std::size_t Len() const { return inner_.size(); }

  // Dequeues into fn until the queue is empty (nil) or fn fails (its error; the item it was given
  // is gone, the rest stay queued). fn takes an Item<T>&& or const Item<T>& and returns an Error.
  template <class Fn>
  base::Error Drain(Fn&& fn) {
    while (!inner_.empty()) {
      if (base::Error err = fn(Dequeue())) return err;
    }
    return {};
  }

 private:
  bool Higher(std::size_t i, std::size_t j) const { return inner_[i].priority > inner_[j].priority; }

  void SiftUp(std::size_t i) {
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!Higher(i, parent)) break;
      std::swap(inner_[i], inner_[parent]);
      i = parent;
    }
  }

  // Within the first n items only.
  void SiftDown(std::size_t i, std::size_t n) {
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Higher(child + 1, child)) ++child;
      if (!Higher(child, i)) break;
      std::swap(inner_[i], inner_[child]);
      i = child;
    }
  }

  std::vector<Item<T>> inner_;  // binary-heap order, highest at the front
};

// capacity only reserves room; the queue starts empty.
template <class T>
PriorityQueue<T> NewPriorityQueue(std::size_t capacity) {
  return PriorityQueue<T>(capacity);
}

}  // namespace toolshed::types::pq
