// PendingOp: the handle every asynchronous core-client operation returns so that its caller can
// cancel it. A one-shot key-value operation returns its request record, a fan-out operation a
// multiPendingOp over its parts, and one with nothing to cancel a noopPendingOp.
//
// Cancel is idempotent: a second call (or one after completion) runs no callback.
//
// Thread safety: Cancel may be called from any thread. multiPendingOp's lock guards its list and
// its cancelled flag and is never held while a part is cancelled (that runs the part's callback).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quillon {

class PendingOp {
 public:
  virtual ~PendingOp() = default;
  virtual void Cancel() = 0;
};

class noopPendingOp final : public PendingOp {
 public:
  void Cancel() override {}
};

// The parts of a fan-out. The owning operation counts completions with IncrementCompletedOps and
// delivers the combined result when the count reaches the number it dispatched.
class multiPendingOp final : public PendingOp {
 public:
  explicit multiPendingOp(bool idempotent = false) : isIdempotent(idempotent) {}

  // Appends op; on a group already cancelled, cancels op at once instead, so a Cancel that races
  // with the fan-out still reaches every part.
  void AddOp(std::shared_ptr<PendingOp> op);
  // Cancels every part added so far, in the order added; again on every call.
  void Cancel() override;
  std::size_t Len() const;
  uint32_t IncrementCompletedOps() { return completedOps.fetch_add(1) + 1; }
  uint32_t CompletedOps() const { return completedOps.load(); }
  bool IsIdempotent() const { return isIdempotent; }

 private:
  std::vector<std::shared_ptr<PendingOp>> ops;  // guarded by lock
  std::atomic<uint32_t> completedOps{0};
  const bool isIdempotent;  // every part is idempotent; nothing here depends on it
  bool cancelled = false;   // guarded by lock
  mutable std::mutex lock;
};

}  // namespace quillon
