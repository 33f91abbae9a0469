#include "base/executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Executor::Impl {
  Impl(int max, Duration idlePeriod) : max_workers(std::max(1, max)), idle(idlePeriod) {}

  void Work(uint64_t id);
  // Joins the workers that have ended. Called with mu not held.
  void Reap();

  const int max_workers;
  const Duration idle;

  mutable std::mutex mu;           // guards the fields below
  std::condition_variable work;    // a function was queued, or the executor stops
  std::condition_variable drained; // nothing queued or running any more
  std::deque<std::function<void()>> queue;
  int waiting = 0;  // workers waiting for work
  int running = 0;  // functions running
  bool stopping = false;
  std::map<uint64_t, std::thread> workers;
  std::vector<uint64_t> ended;  // workers whose loop returned, not yet joined
  uint64_t next_id = 0;
};

void Executor::Impl::Work(uint64_t id) {
  std::unique_lock lock(mu);
  for (;;) {
    ++waiting;
    const bool got = work.wait_for(lock, idle, [&] { return !queue.empty() || stopping; });
    --waiting;
    if (!got || queue.empty()) break;  // idle for the whole period, or stopping with nothing left
    std::function<void()> fn = std::move(queue.front());
    queue.pop_front();
    ++running;
    lock.unlock();
    fn();
    fn = nullptr;  // the function's captures go before Wait can return
    lock.lock();
    --running;
    if (running == 0 && queue.empty()) drained.notify_all();
  }
  ended.push_back(id);
}

void Executor::Impl::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    for (uint64_t id : ended) {
      auto it = workers.find(id);
      if (it == workers.end()) continue;
      done.push_back(std::move(it->second));
      workers.erase(it);
    }
    ended.clear();
  }
  for (std::thread& t : done) t.join();
}

Executor::Executor(int maxWorkers, Duration idle) : impl_(std::make_unique<Impl>(maxWorkers, idle)) {}

Executor::~Executor() {
  Wait();
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->work.notify_all();
    all.swap(impl_->workers);
  }
  for (auto& [id, t] : all) t.join();
}

void Executor::Go(std::function<void()> fn) {
  Impl* x = impl_.get();
  x->Reap();
  std::lock_guard lock(x->mu);
  x->queue.push_back(std::move(fn));
  // More queued than idle workers can take: one more worker, within the bound. A worker counted
  // as ended is on its way out and takes nothing.
  const int alive = static_cast<int>(x->workers.size() - x->ended.size());
  if (static_cast<int>(x->queue.size()) > x->waiting && alive < x->max_workers) {
    const uint64_t id = ++x->next_id;
    x->workers.emplace(id, std::thread([x, id] { x->Work(id); }));
  }
  x->work.notify_one();
}

void Executor::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->drained.wait(lock, [&] { return impl_->queue.empty() && impl_->running == 0; });
}

int Executor::MaxWorkers() const { return impl_->max_workers; }

int Executor::Workers() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->workers.size() - impl_->ended.size());
}

}  // namespace base
