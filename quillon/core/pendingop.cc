/*
 * Lets a fan-out be cancelled while parts are still being added: flag and list are read and
 * changed under one lock, so a part is either in Cancel's copy or cancelled by AddOp.
 */
#include "quillon/core/pendingop.h"

#include <utility>

namespace quillon {

void multiPendingOp::AddOp(std::shared_ptr<PendingOp> op) {
  {
    std::lock_guard guard(lock);
    if (!cancelled) {
      ops.push_back(std::move(op));
      return;
    }
  }
  op->Cancel();
}

void multiPendingOp::Cancel() {
  std::vector<std::shared_ptr<PendingOp>> copy;
  {
    std::lock_guard guard(lock);
    cancelled = true;
    copy = ops;
  }
  for (const std::shared_ptr<PendingOp>& op : copy) op->Cancel();
}

std::size_t multiPendingOp::Len() const {
  std::lock_guard guard(lock);
  return ops.size();
}

}  // namespace quillon
