#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

namespace base::detail {

namespace {
constexpr int kCanceled = -1;
}  // namespace

// A waiter is taken exactly once (Claim), by a counterpart, Close or the context, so one case
// alone fires; whoever takes it moves the value first and then wakes it (Finish).
struct Waiter {
  std::atomic<bool> claimed{false};
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;
  int fired = kCanceled;
  bool closed = false;
};

bool Claim(Waiter* w) {
  bool expected = false;
  return w->claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void Finish(Waiter* w, int index, bool closed) {
  std::lock_guard lock(w->mu);
  w->fired = index;
  w->closed = closed;
  w->done = true;
  w->cv.notify_one();
}

void WaitQueue::PushBack(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  (tail_ ? tail_->next : head_) = n;
  tail_ = n;
  n->linked = true;
}

void WaitQueue::Remove(WaitNode* n) {
  if (!n->linked) return;
  (n->prev ? n->prev->next : head_) = n->next;
  (n->next ? n->next->prev : tail_) = n->prev;
  n->prev = n->next = nullptr;
  n->linked = false;
}

WaitNode* WaitQueue::PopLive() {
  while (WaitNode* n = head_) {
    Remove(n);
    if (Claim(n->waiter)) return n;
  }
  return nullptr;
}

void WaitQueue::CloseAll() {
  while (WaitNode* n = PopLive()) Finish(n->waiter, n->index, true);
}

std::size_t WaitQueue::Size() const {
  std::size_t n = 0;
  for (const WaitNode* p = head_; p; p = p->next) ++n;
  return n;
}

void ChanBase::Close() {
  std::lock_guard lock(mu);
  if (closed) return;
  closed = true;
  recvq.CloseAll();
  sendq.CloseAll();
}

namespace {

uint64_t NextRandom() {
  // splitmix64: Select only needs cheap, unpredictable-enough choices, one stream per thread.
  thread_local uint64_t state =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<uintptr_t>(&state);
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void LockAll(std::span<ChanBase*> locks) {
  for (ChanBase* c : locks) c->mu.lock();
}

void UnlockAll(std::span<ChanBase*> locks) {
  for (ChanBase* c : locks) c->mu.unlock();
}

Result<int> Fired(const SelectCase* c, int index) {
  if (c->is_send && c->closed) return std::unexpected(ErrClosedChannel);
  return index;
}

}  // namespace

Result<int> RunSelect(const Context* ctx, std::span<SelectCase* const> cases, std::span<int> order,
                      std::span<ChanBase*> locks) {
  if (ctx && ctx->IsDone()) return std::unexpected(ctx->Err());

  // Every channel once, in address order, so two selects never lock in opposite orders.
  std::size_t n = 0;
  for (SelectCase* c : cases)
    if (c->chan) locks[n++] = c->chan;
  std::span<ChanBase*> used = locks.first(n);
  std::sort(used.begin(), used.end());
  std::span<ChanBase*> held = used.first(used.size() - std::ranges::unique(used).size());

  // A uniformly shuffled poll order makes the first ready case a uniform pick among ready ones.
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t j = NextRandom() % (i + 1);
    if (j != i) order[i] = order[j];
    order[j] = static_cast<int>(i);
  }

  LockAll(held);
  for (int i : order) {
    SelectCase* c = cases[static_cast<std::size_t>(i)];
    if (c->chan && c->Poll()) {
      UnlockAll(held);
      return Fired(c, i);
    }
  }
  if (!ctx) {
    UnlockAll(held);
    return std::unexpected(ErrWouldBlock);
  }
  // Shared with the context's callback, which may still be running when we return.
  auto w = std::make_shared<Waiter>();
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i]->chan) cases[i]->Park(w.get(), static_cast<int>(i));
  UnlockAll(held);

  std::function<bool()> stop = ctx->AfterFunc([w] {
    if (Claim(w.get())) Finish(w.get(), kCanceled, false);
  });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
  }
  stop();

  LockAll(held);
  for (SelectCase* c : cases)
    if (c->chan) c->Unpark();
  UnlockAll(held);

  if (w->fired == kCanceled) return std::unexpected(ctx->Err());
  SelectCase* c = cases[static_cast<std::size_t>(w->fired)];
  c->closed = w->closed;
  return Fired(c, w->fired);
}

}  // namespace base::detail
