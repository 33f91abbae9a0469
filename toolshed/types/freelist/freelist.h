// A bounded first-in first-out pool of free values (the restore's free writer ids), whose Put and
// Get wait for room or for an element and give up when their context is done.
//
// FreeList is a handle: copies share one list, so tasks may hold it by value. Every method may be
// called from any number of threads at once. When an operation could both proceed and see its
// context done, it proceeds. A list of size 0 never has room: Put waits for its context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace toolshed::types::freelist {

template <class T>
class FreeList {
 public:
  explicit FreeList(std::size_t size) : s_(std::make_shared<State>(size)) {}
  // Copies only (a move copies too), so no handle is ever left without its list.
  FreeList(const FreeList&) = default;
  FreeList& operator=(const FreeList&) = default;

  // Waits for room and appends v; the context's error when it is done first.
  base::Error Put(const base::Context& ctx, T v) {
    std::unique_lock lock(s_->mu);
    if (!HasRoom()) {
      lock.unlock();
      WakeOnDone wake(ctx, s_);
      lock.lock();
      s_->cv.wait(lock, [&] { return HasRoom() || ctx.IsDone(); });
      if (!HasRoom()) return ctx.Err();
    }
    s_->items.push_back(std::move(v));
    lock.unlock();
    s_->cv.notify_all();
    return {};
  }

  // Waits for an element and takes the oldest; the context's error when it is done first.
  base::Result<T> Get(const base::Context& ctx) {
    std::unique_lock lock(s_->mu);
    if (s_->items.empty()) {
      lock.unlock();
      WakeOnDone wake(ctx, s_);
      lock.lock();
      s_->cv.wait(lock, [&] { return !s_->items.empty() || ctx.IsDone(); });
      if (s_->items.empty()) return std::unexpected(ctx.Err());
    }
    return Take(lock);
  }

  // The oldest element, or nullopt at once when the list is empty.
  std::optional<T> TryGet() {
    std::unique_lock lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return Take(lock);
  }

  std::size_t Count() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  std::size_t Size() const { return s_->size; }

 private:
  struct State {
    explicit State(std::size_t n) : size(n) {}
    const std::size_t size;
    std::mutex mu;  // guards items
    std::condition_variable cv;  // signalled on every change and when a waiter's context is done
    std::deque<T> items;
  };

  // Wakes the waiters when ctx is done, for as long as it lives. Made outside the lock: AfterFunc
  // runs the callback at once on a done context. The callback holds the state, so a cancellation
  // racing with the end of a wait never touches a destroyed list.
  class WakeOnDone {
   public:
    WakeOnDone(const base::Context& ctx, std::shared_ptr<State> s)
        : stop_(ctx.AfterFunc([s = std::move(s)] {
            { std::lock_guard lock(s->mu); }  // a waiter is either waiting or yet to test ctx
            s->cv.notify_all();
          })) {}
    ~WakeOnDone() { stop_(); }
    WakeOnDone(const WakeOnDone&) = delete;
    WakeOnDone& operator=(const WakeOnDone&) = delete;

   private:
    std::function<bool()> stop_;
  };

  bool HasRoom() const { return s_->items.size() < s_->size; }

  T Take(std::unique_lock<std::mutex>& lock) {
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    lock.unlock();
    s_->cv.notify_all();
    return v;
  }

  std::shared_ptr<State> s_;
};

// An empty list with room for `size` elements; its owner fills it with Put.
template <class T>
FreeList<T> NewFreeList(std::size_t size) {
  return FreeList<T>(size);
}

}  // namespace toolshed::types::freelist
