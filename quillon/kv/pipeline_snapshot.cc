/*
 * Answers index, fan-out and vBucket lookups from the one immutable state the snapshot shares,
 * taking no locks.
 */
#include "quillon/kv/pipeline_snapshot.h"

#include "quillon/core/errors.h"

namespace quillon {

// The returned reference points into the state, so a caller keeps a snapshot while using it.
const std::shared_ptr<memdPipeline>& pipelineSnapshot::PipelineAt(int index) const {
  if (index < 0 || index >= NumPipelines()) return state_->deadPipe;
  return state_->pipelines[static_cast<std::size_t>(index)];
}

void pipelineSnapshot::Iterate(int offset, const std::function<bool(const std::shared_ptr<memdPipeline>&)>& fn) const {
  const int n = NumPipelines();
  // Without this the remainders below would divide by zero.
  if (n == 0) return;
  // A negative offset counts from the end, as its remainder would in unsigned arithmetic.
  const int start = ((offset + 1) % n + n) % n;
  // With three pipelines, offset 1 visits 2, 0, 1, and offset -5 starts at 2.
  for (int i = 0; i < n; ++i) {
    if (fn(state_->pipelines[static_cast<std::size_t>((start + i) % n)])) return;
  }
}

base::Result<int> pipelineSnapshot::NodeByVbucket(uint16_t vbID, uint32_t replicaID) const {
  if (!state_->vbMap) return std::unexpected(errUnsupportedOperation);
  return state_->vbMap->NodeByVbucket(vbID, replicaID);
}

}  // namespace quillon
