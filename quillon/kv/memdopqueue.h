// memdOpQueue: the blocking FIFO of key-value requests waiting to be written. Every pipeline owns
// one, and so does the multiplexer's dead pipe; producers Push from any thread, and each pipeline
// client reads through a consumer of its own, which can be closed without affecting the others.
//
// Hand-off: Push links the request (its queuedWith) to this queue by compare-and-swap and then
// checks the request's completion flag, refusing a request that completed meanwhile; Pop, Drain
// and Remove unlink it the same way. So a cancellation (memdQRequest::internalCancel, which sets
// the flag first and then follows the link) always finds and removes a queued request, and a
// completed request is never accepted. A queue that is closed stays closed: pushes fail, every
// Pop returns none at once, and the requests still listed wait for the owner's Drain.
//
// Thread safety: every method may be called from any thread. The queue's lock guards the list and
// the consumers' closed flags; it is taken after a request's processingLock (cancellation removes
// under it) and before nothing else. Drain unlinks everything under the lock and runs its
// callback after releasing it, so a callback may complete a request or push it elsewhere (even
// here, where a closed queue refuses it). Hold queues by std::shared_ptr (New), which the requests' links name without owning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/core/errors.h"
#include "quillon/kv/memdqrequest.h"

namespace quillon {

class memdOpConsumer;

class memdOpQueue final : public std::enable_shared_from_this<memdOpQueue> {
 public:
  static std::shared_ptr<memdOpQueue> New();
  memdOpQueue(const memdOpQueue&) = delete;
  memdOpQueue& operator=(const memdOpQueue&) = delete;
  // Unlinks the requests still listed, so that they can be queued elsewhere.
  ~memdOpQueue();

  // Appends req. maxItems > 0 bounds the list (a first dispatch); 0 or less is unbounded (every
  // re-queue). Errors: errOpQueueClosed, errOpQueueFull, errAlreadyQueued, or the request-cancelled
  // error for a completed request; the queue is then unchanged.
  base::Error Push(const std::shared_ptr<memdQRequest>& req, int maxItems);
  // Takes req out when this queue holds it; false otherwise (popped already, held elsewhere).
  bool Remove(memdQRequest& req);
  std::shared_ptr<memdOpConsumer> Consumer();
  // Closes the queue for good and wakes every reader; the listed requests stay for Drain.
  void Close();
  // Only on a closed queue (an open one is left alone): unlinks every listed request and hands it
  // to fn, oldest first, and empties the list.
  void Drain(const std::function<void(const std::shared_ptr<memdQRequest>&)>& fn);
  std::size_t Len() const;
  std::string debugString() const;
  // Open, and every request it ever took was removed, drained or handed to a connection
  // (Written): a request sent around the queue now overtakes none. Reads atomics only.
  bool Quiet() const { return open_.load() && unwritten_.load() == 0; }
  // n popped requests were handed to their connection.
  void Written(std::size_t n) { unwritten_.fetch_sub(n); }

 private:
  friend class memdOpConsumer;
  memdOpQueue() = default;

  mutable std::mutex lock;  // guards items, isOpen and the consumers' isClosed
  std::condition_variable signal;
  std::list<std::shared_ptr<memdQRequest>> items;
  bool isOpen = true;
  std::atomic<bool> open_{true};            // isOpen, for Quiet
  std::atomic<std::size_t> unwritten_{0};   // pushed, less removed, drained and Written
};

// One reader of a queue.
class memdOpConsumer {
 public:
  explicit memdOpConsumer(std::shared_ptr<memdOpQueue> parent) : parent_(std::move(parent)) {}

  const std::shared_ptr<memdOpQueue>& Queue() const { return parent_; }
  // The oldest request, waiting for one; none once the queue or this consumer is closed, even
  // when requests are still listed.
  std::shared_ptr<memdQRequest> Pop();
  // Pop, then further listed requests, oldest first, until their packets (header, key, extras and
  // value) reach maxBytes, into out. False, with out empty, where Pop would return none. A wake
  // flag that is set ends the wait too (out may then be empty).
  bool PopBatch(std::vector<std::shared_ptr<memdQRequest>>& out, std::size_t maxBytes,
                const std::atomic<bool>* wake = nullptr);
  // Closes this consumer and wakes its blocked Pop; the queue's other consumers go on.
  void Close();
  // Wakes the queue's waiting consumers, so that one whose wake flag was set sees it.
  void Wake();

 private:
  std::shared_ptr<memdOpQueue> parent_;
  bool isClosed = false;  // guarded by parent_->lock
};

// Orders requests by their first dispatch, earlier first (not stable); the re-queue after a
// reconfiguration sorts what it drained from the old queues with it.
class memdQRequestSorter {
 public:
  explicit memdQRequestSorter(std::vector<std::shared_ptr<memdQRequest>>& reqs) : reqs_(reqs) {}
  std::size_t Len() const { return reqs_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return reqs_[i]->dispatchTime < reqs_[j]->dispatchTime; }
  void Swap(std::size_t i, std::size_t j) { std::swap(reqs_[i], reqs_[j]); }
  void Sort();

 private:
  std::vector<std::shared_ptr<memdQRequest>>& reqs_;
};

}  // namespace quillon
