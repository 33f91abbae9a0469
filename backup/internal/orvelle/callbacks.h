// The cluster's end of a bucket's document stream in a restore: the document callbacks that the
// cluster sink builds for the data step. They keep the bucket's transfer statistics for what the
// stream reports (snapshot markers, failover logs, checksum failures), strip transaction and HLV
// metadata from each document (txn_filter.h), and queue it to the key-value writer pool
// (pool.h), whose write errors they hand back to the stream.
//
// Lifecycle: createCallbacks starts the pool; the stream calls SetBucketStats, then the vBucket
// operations, then Close once, which drains and closes the pool and marks the bucket complete
// unless an error was left. Callbacks released without Close (the source does not close them
// after a failed stream), and a Close during which a write fails, stop their pool instead: the
// workers and their writes in flight are cancelled and joined, their agents closed, and every
// document queued but not finished counts as errored for its vBucket; the bucket is not marked
// complete.
//
// Errors: a write error reaches the stream through a later Document (which takes it off the
// pool's error queue instead of, or after, queuing); one left there is Close's answer.
// ChecksumFailed, SnapshotMarker and FailoverLog never fail.
//
// Thread safety: SetBucketStats comes first, from the stream's controlling task; then the
// per-vBucket operations may run on several tasks at once, each vBucket on one task at a time;
// GetVBPriorities and Close come from the controlling task. The fields do not change after
// SetBucketStats; the once-only warning flags are switched atomically and the statistics'
// counters are atomic cells shared with the pool's handler tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/internal/orvelle/auth/provider.h"
#include "backup/internal/orvelle/pool.h"
#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/failover.h"
#include "backup/internal/value/snapshot.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"
#include "toolshed/http/tls/tls.h"

namespace backup::orvelle {

namespace rest {
class Client;
}

inline constexpr char kTXNWarning[] =
    "Mid transaction data that was restored was rolled backed, but transactional atomicity cannot be guaranteed.";
inline constexpr char kChecksumWarning[] =
    "One or more documents failed to restore because their checksums were invalid; check the logs for details "
    "about which documents are corrupted";

struct createCallbacksOptions {
  rest::Client* Client = nullptr;  // not owned; outlives the callbacks; the vBucket priorities
  std::string Host{};              // the key-value connection string
  std::string Bucket{};
  std::shared_ptr<const toolshed::http::tls::Config> TLSConfig{};  // none: plain connections
  int MetaOptions = -1;  // -1: plain set and delete
  int Workers = 0;
  bool ForceTXN = false;    // write transaction metadata unchanged
  bool DisableHLV = false;  // strip the HLV attribute
  WorkerAllocatorType WorkerAllocator = kWorkerAllocatorModulo;  // "modulo" or "unused"
  std::shared_ptr<auth::BaseProvider> BaseProvider{};
  // How the pool's agents are made; empty: NewQuillonAgent. Tests put a fake here.
  AgentFactory NewAgent{};
  // How a filtered value is compressed again; empty: Compress of the document. Tests make it fail.
  std::function<base::Result<void>(value::Document&)> Recompress{};
};

class Callbacks final : public plan::services::data::UnimplementedCallbacks {
 public:
  Callbacks(rest::Client* client, std::string bucket, bool forceTXN, bool disableHLV,
            std::unique_ptr<MemcachedWorkerPool> pool, std::unique_ptr<workerAllocator> allocator,
            std::function<base::Result<void>(value::Document&)> recompress = {});
  // Without Close: stops the pool as the top of this file says.
  ~Callbacks() override;
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  base::Error ChecksumFailed(uint16_t vb, const value::Document& document) override;
  // Closes the ingestion queues, stops and closes every worker ("failed to close worker %d: %w"),
  // then answers the first error left on the error queue or marks the bucket complete. A write
  // error while the workers drain ends the drain at once (the top of this file) and is the answer.
  // Only the first call does anything.
  base::Error Close() override;
  // Returns each worker ("failed to deallocate vBucket %d: %w"), then marks each vBucket complete.
  base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) override;
  // Filters the document, then queues it to its vBucket's worker or answers a waiting write
  // error, whichever is ready first. The document is moved into the queue. A wait on a full queue
  // also ends when any of the pool's writes fails (answering that error, which another call may
  // have taken off the error queue) or the pool is closed.
  base::Error Document(uint16_t vb, value::Document& document) override;
  base::Error FailoverLog(uint16_t vb, const value::FailoverLog& log) override;
  // The REST client's answer; without a client, none (every vBucket 0).
  base::Result<value::VBucketPriorities> GetVBPriorities() override;
  // "failed to allocate vBucket %d: %w".
  base::Error OpenVBuckets(const std::vector<uint16_t>& vbs) override;
  void SetBucketStats(std::shared_ptr<value::BucketStats> stats) override;
  base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) override;

 private:
  struct vbTally;

  void release();

  rest::Client* const rest_;
  const std::string bucket_;
  const bool forceTXN_;
  const bool disableHLV_;
  std::shared_ptr<value::BucketStats> stats_;
  const std::unique_ptr<MemcachedWorkerPool> memcachedPool_;
  const std::unique_ptr<workerAllocator> vbWorkerAllocator_;
  const std::function<base::Result<void>(value::Document&)> recompress_;
  // Per vBucket (index = id): what was queued and what the callbacks counted themselves, so that a
  // release without Close can tell which documents the pool never finished. Each entry is written
  // by its vBucket's streaming task.
  const std::unique_ptr<vbTally[]> tally_;
  bool closed_ = false;
};

// Checks the allocator name ("unknown worker allocator %q") before it builds the pool
// (NewMemcachedWorkerPool, its error unchanged) and starts every worker. Fewer than one worker
// counts as one.
base::Result<std::unique_ptr<Callbacks>> createCallbacks(const createCallbacksOptions& options);

}  // namespace backup::orvelle
