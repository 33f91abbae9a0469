// pipelineSnapshot: a read-only view of the pipelines of one state of the key-value multiplexer,
// for fan-out (statistics, manifests), diagnostics and the configuration poller. It is a plain
// value over an immutable state that it keeps alive: a reconfiguration builds a new state and
// leaves old snapshots as they were. Pipelines seen through an old snapshot may be closed already;
// pushing to them then fails with "pipeline has been closed".
//
// Thread safety: a snapshot may be copied and read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "quillon/kv/memdpipeline.h"
#include "quillon/topology/vbucketmap.h"

namespace quillon {

// What a snapshot shows of one multiplexer state.
struct pipelineSnapshotState {
  std::vector<std::shared_ptr<memdPipeline>> pipelines;  // in cluster-map order
  std::shared_ptr<memdPipeline> deadPipe;
  int64_t revID = -1;                 // the route configuration's; -1 before the first real one
  std::optional<vbucketMap> vbMap{};  // none for a ketama or bucket-less configuration
};

class pipelineSnapshot {
 public:
  explicit pipelineSnapshot(std::shared_ptr<const pipelineSnapshotState> state) : state_(std::move(state)) {}

  int64_t RevID() const { return state_->revID; }
  int NumPipelines() const { return static_cast<int>(state_->pipelines.size()); }
  // The dead pipe for any index outside 0..NumPipelines()-1.
  const std::shared_ptr<memdPipeline>& PipelineAt(int index) const;
  // Visits every pipeline once from position (offset + 1) mod NumPipelines(), wrapping, until fn
  // returns true.
  void Iterate(int offset, const std::function<bool(const std::shared_ptr<memdPipeline>&)>& fn) const;
  // The server position of that copy of the vBucket (-1 when the map names none): "unsupported
  // operation" without a vBucket map, "specific vbucket index is invalid" and "specific server
  // index is invalid" out of range.
  base::Result<int> NodeByVbucket(uint16_t vbID, uint32_t replicaID) const;

 private:
  std::shared_ptr<const pipelineSnapshotState> state_;
  int idx = 0;  // 0 in every snapshot; nothing reads it
};

}  // namespace quillon
