/*
 * Passes requests from many producers to blocking readers through one list, one mutex and one
 * condition variable. A request's link and its place in the list change together under the lock,
 * so whoever swaps the link away owns the removal. Waits end on an item, on closing or on a wake
 * flag, and closing outranks items. Requests leave by being popped, removed or drained; popped
 * ones still count as unwritten until the reader reports them through Written.
 */
#include "quillon/kv/memdopqueue.h"

#include <algorithm>

#include "fmt/format.h"
#include "quillon/core/errors.h"
#include "quillon/core/log.h"

namespace quillon {

std::shared_ptr<memdOpQueue> memdOpQueue::New() { return std::shared_ptr<memdOpQueue>(new memdOpQueue()); }

memdOpQueue::~memdOpQueue() {
  for (const std::shared_ptr<memdQRequest>& req : items) req->queuedWith.CompareAndSwap(this, nullptr);
}

base::Error memdOpQueue::Push(const std::shared_ptr<memdQRequest>& req, int maxItems) {
  {
    std::lock_guard guard(lock);
    if (!isOpen) return errOpQueueClosed;
    // With maxItems 2 and two requests listed, a third is refused here, before it is linked, so
    // its caller can still queue it elsewhere.
    if (maxItems > 0 && items.size() >= static_cast<std::size_t>(maxItems)) return errOpQueueFull;
    if (!req->queuedWith.CompareAndSwap(nullptr, this, weak_from_this())) return errAlreadyQueued;
    // Linking comes before this check: the other way round, a cancellation between the two would
    // find no link and leave a completed request listed. A Remove that follows the new link early
    // waits for the lock, so it never reads queueElem before it is set.
    if (req->Completed()) {
      req->queuedWith.CompareAndSwap(this, nullptr);
      return errRequestCanceled;
    }
    req->queueElem = items.insert(items.end(), req);
    unwritten_.fetch_add(1);
  }
  // One consumer takes what is queued; whoever leaves some behind wakes the next (Pop, PopBatch).
  // Waking them all would wake every connection's writer of the pipeline for each request.
  signal.notify_one();
  return {};
}

bool memdOpQueue::Remove(memdQRequest& req) {
  std::lock_guard guard(lock);
  // A successful swap proves that queueElem points into this list; without that proof the erase
  // could use an iterator that is no longer valid.
  if (!req.queuedWith.CompareAndSwap(this, nullptr)) return false;
  items.erase(req.queueElem);
  unwritten_.fetch_sub(1);
  return true;
}

std::shared_ptr<memdOpConsumer> memdOpQueue::Consumer() { return std::make_shared<memdOpConsumer>(shared_from_this()); }

void memdOpQueue::Close() {
  {
    std::lock_guard guard(lock);
    // Changed under the lock, so a reader that has just found the queue open cannot start waiting
    // after the notification and miss it.
    isOpen = false;
    open_.store(false);
  }
  signal.notify_all();
}

void memdOpQueue::Drain(const std::function<void(const std::shared_ptr<memdQRequest>&)>& fn) {
  std::list<std::shared_ptr<memdQRequest>> drained;
  {
    std::lock_guard guard(lock);
    if (isOpen) {
      LogDebugf("Attempted to Drain open memdOpQueue, ignoring");
      return;
    }
    // The queue is closed, so nothing can be added behind this swap. Unlinking under the same lock
    // keeps Remove from erasing an element that now sits in the local list.
    drained.swap(items);
    unwritten_.fetch_sub(drained.size());
    for (const std::shared_ptr<memdQRequest>& req : drained) req->queuedWith.CompareAndSwap(this, nullptr);
  }
  // Outside the lock: the callbacks complete requests, and no callback runs under a lock.
  for (const std::shared_ptr<memdQRequest>& req : drained) fn(req);
}

std::size_t memdOpQueue::Len() const {
  std::lock_guard guard(lock);
  return items.size();
}

std::string memdOpQueue::debugString() const {
  std::lock_guard guard(lock);
  return fmt::format("Num Items: {}\nIs Open: {}", items.size(), isOpen);
}

std::shared_ptr<memdQRequest> memdOpConsumer::Pop() {
  memdOpQueue& q = *parent_;
  std::unique_lock guard(q.lock);
  q.signal.wait(guard, [&] { return !q.isOpen || isClosed || !q.items.empty(); });
  if (!q.isOpen || isClosed) {
    if (q.isOpen && !q.items.empty()) q.signal.notify_one();  // a wake-up meant for another consumer
    return nullptr;
  }
  std::shared_ptr<memdQRequest> req = std::move(q.items.front());
  q.items.pop_front();
  req->queuedWith.CompareAndSwap(&q, nullptr);
  if (!q.items.empty()) q.signal.notify_one();
  return req;
}

bool memdOpConsumer::PopBatch(std::vector<std::shared_ptr<memdQRequest>>& out, std::size_t maxBytes,
                              const std::atomic<bool>* wake) {
  out.clear();
  memdOpQueue& q = *parent_;
  std::unique_lock guard(q.lock);
  q.signal.wait(guard, [&] { return !q.isOpen || isClosed || !q.items.empty() || (wake && wake->load()); });
  if (!q.isOpen || isClosed) {
    if (q.isOpen && !q.items.empty()) q.signal.notify_one();  // a wake-up meant for another consumer
    return false;
  }
  std::size_t bytes = 0;
  // The limit is tested before each request, so the last one may pass it: with maxBytes 100 and
  // packets of 84 bytes, 84 < 100 admits a second and the batch ends at 168. An oversized first
  // request is still taken.
  while (!q.items.empty() && (out.empty() || bytes < maxBytes)) {
    std::shared_ptr<memdQRequest>& req = q.items.front();
    bytes += 24 + req->key.size() + req->extras.size() + req->value.size();
    req->queuedWith.CompareAndSwap(&q, nullptr);
    out.push_back(std::move(req));
    q.items.pop_front();
  }
  if (!q.items.empty()) q.signal.notify_one();
  return true;
}

void memdOpConsumer::Wake() {
  { std::lock_guard guard(parent_->lock); }  // a waiter between its check and its wait sees the flag
  parent_->signal.notify_all();
}

void memdOpConsumer::Close() {
  {
    std::lock_guard guard(parent_->lock);
    isClosed = true;
  }
  // All consumers share one condition variable, so a single notification might reach a different
  // consumer and leave this one blocked.
  parent_->signal.notify_all();
}

void memdQRequestSorter::Sort() {
  std::sort(reqs_.begin(), reqs_.end(),
            [](const std::shared_ptr<memdQRequest>& a, const std::shared_ptr<memdQRequest>& b) {
              return a->dispatchTime < b->dispatchTime;
            });
}

}  // namespace quillon
