#include "toolshed/sync/hofp/hofp.h"

#include <utility>

#include "toolshed/utils/system/system.h"

namespace toolshed::sync::hofp {

namespace {

int WorkerCount(int size) { return size > 0 ? size : utils::system::NumCPU(); }

}  // namespace

Pool::Pool(Options opts)
    : size_(WorkerCount(opts.size)),
      logger_(opts.logger ? *opts.logger : base::slog::Default()) {
  std::tie(ctx_, cancel_) = base::WithCancel(opts.context);
  const std::size_t multiplier = opts.buffer_multiplier < 2 ? 1 : static_cast<std::size_t>(opts.buffer_multiplier);
  hofs_ = base::Channel<Function>::New(static_cast<std::size_t>(size_) * multiplier);
  for (int i = 0; i < size_; ++i) wg_.Go([this] { Work(); });
}

Pool::~Pool() {
  cancel_();
  // An owner that wants the pool's error calls Stop itself; the destructor only waits.
  (void)Stop();
}

base::Error Pool::Queue(Function fn) {
  if (base::Error err = Err()) return err;
  if (stopped_.load()) return ErrStopped;
  // A done context wins over a free slot, so once the pool is cancelled nothing more is queued.
  if (base::Error sent = hofs_.Send(ctx_, std::move(fn)); base::Is(sent, base::ErrClosedChannel)) return ErrStopped;
  return Err();
}

base::Error Pool::Stop() {
  std::call_once(cleanup_, [this] {
    stopped_.store(true);
    hofs_.Close();
    wg_.Wait();
    cancel_();
  });
  return Err();
}

void Pool::Work() {
  for (;;) {
    base::Result<std::optional<Function>> next = hofs_.Receive(ctx_);
    if (!next || !next->has_value()) return;  // cancelled, or closed and drained
    base::Error err = (**next)(ctx_);
    if (!err) continue;
    if (!RecordError(err)) logger_.Error("failed to execute function", "error", err);
    return;
  }
}

bool Pool::RecordError(const base::Error& err) {
  {
    std::unique_lock lock(lock_);
    if (err_) return false;
    err_ = err;
  }
  cancel_();
  return true;
}

base::Error Pool::Err() const {
  std::shared_lock lock(lock_);
  return err_;
}

std::unique_ptr<Pool> NewPool(Options opts) { return std::make_unique<Pool>(std::move(opts)); }

}  // namespace toolshed::sync::hofp
