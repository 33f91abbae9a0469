// The state of one range or sampling scan over the core client (rangeScanOpManager) and the
// balancer that picks the next vBucket to scan (rangeScanLoadBalancer).
//
// A scan runs from Scan of the manager until its last runner has finished: at most
// maxConcurrency runners, each taking a vBucket from the balancer and streaming it with create,
// continue and cancel commands into the result queue. Runners are steps on one executor that every
// scan of the process shares (kRangeScanWorkers threads at most, the rest queued): a step waits
// for the server, never for the reader or another step. A runner whose items meet a full result
// queue parks its partition and gives its worker back; the reader's Next, once it has taken an
// item, and Cancel put parked partitions back on the executor. After each delivered batch a
// partition queues its next continue behind the other scans' steps, so that busy scans take turns.
// `cancelled` goes from 0 to 1 once (Cancel, or a runner's fatal error) and with it cancelCh
// closes: runners stop taking vBuckets, a parked partition cancels its server stream, and waits on
// create or continue are cut short. The ScanResult owns the manager; its destruction cancels the
// scan and waits until every runner has finished.
//
// Left open, decided: a vBucket put back after "busy" is always scanned by a runner still
// running. A runner leaves on "busy" only while another runner is alive, and a runner that finds
// every queue empty checks once more under the same lock before it leaves.
//
// Thread safety: the setters and CheckReadyForOp are for the preparing task, before Scan;
// afterwards the fields are read-only except those named as shared below. Lock order: runnersLock_,
// parkLock_ and stepsLock_ are each taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "plover/bucket.h"
#include "plover/collection_rangescan.h"
#include "plover/kvprovider_core_provider.h"
#include "plover/tracing.h"
#include "quillon/http/httpcomponent.h"
#include "quillon/ops/crud_rangescan.h"

namespace plover {

inline constexpr int scanFailPointCreate = 1;
inline constexpr int scanFailPointContinue = 2;
// Not a failure: the partition parked on the full result queue or queued its next step, and goes
// on there.
inline constexpr int scanPartitionMovedOn = -1;

// The scan runners of the whole process that run at once, as many as the core client's HTTP
// requests; more wait their turn.
inline constexpr int kRangeScanWorkers = quillon::kHTTPRequestWorkers;

// The highest code point's UTF-8 form, the upper bound of a range without one.
inline constexpr std::string_view rangeScanHighestKey = "\xF4\x8F\xBF\xBF";

struct rangeScanVbucket {
  uint16_t id = 0;
  int server = 0;
};

class rangeScanLoadBalancer {
 public:
  // Each server's vBuckets shuffled (Fisher-Yates) by a generator seeded anew with seed.
  rangeScanLoadBalancer(const std::map<int, std::vector<uint16_t>>& serverToVbucketMap, int64_t seed);

  // The next vBucket of the least busy server with any left (ties to the lowest index), counted
  // as started; none when every queue is empty.
  std::optional<rangeScanVbucket> selectVbucket();
  void scanStarting(const rangeScanVbucket& vb);
  void scanEnded(const rangeScanVbucket& vb);
  // Back on its server's queue, without the select lock.
  void putBack(const rangeScanVbucket& vb);
  void close();
  uint32_t activeScans(int server) const;

  // The order Fisher-Yates gives vbs with a generator seeded with seed.
  static std::vector<uint16_t> shuffled(std::vector<uint16_t> vbs, int64_t seed);

 private:
  std::map<int, base::Channel<uint16_t>> vbucketChannels_;
  std::vector<int> servers_;
  // One counter per server, made with the map, so the map itself is never written afterwards.
  std::map<int, std::unique_ptr<std::atomic<uint32_t>>> activeScansPerNode_;
  std::mutex selectLock_;  // held for the whole of selectVbucket
};

class rangeScanOpManager {
 public:
  using clock = std::chrono::steady_clock;
  using randomSource = std::function<uint64_t()>;

  // The operations of newRangeScanOpManager; random replaces a zero sampling seed (none: a
  // random device).
  static base::Result<std::shared_ptr<rangeScanOpManager>> New(const Collection& c, const ScanType* scanType,
                                                               std::shared_ptr<kvProviderCoreProvider> agent,
                                                               std::shared_ptr<tracerWrapper> tracer,
                                                               const SpanRef& parentSpan,
                                                               const MutationState* consistentWith, bool keysOnly,
                                                               const randomSource& random);
  ~rangeScanOpManager();

  void SetTranscoder(TranscoderRef t) { transcoder_ = t ? std::move(t) : defaultTranscoder_; }
  void SetImpersonate(std::string user) { impersonate_ = std::move(user); }
  void SetTimeout(base::Duration t) { timeout_ = t; }
  void SetItemLimit(uint32_t n) { itemLimit_ = n; }
  void SetByteLimit(uint32_t n) { byteLimit_ = n; }
  void SetMaxConcurrency(uint16_t n) { maxConcurrency_ = n; }
  void SetNumVbuckets(int n) { numVbuckets_ = n; }
  void SetServerToVbucketMap(std::map<int, std::vector<uint16_t>> m) { serverToVbucketMap_ = std::move(m); }
  void SetCollectionID(uint32_t cid) { cid_ = cid; }

  const std::shared_ptr<RequestSpan>& TraceSpan() const { return span_; }
  base::Duration Timeout() const { return timeout_ > base::Duration::zero() ? timeout_ : defaultTimeout_; }
  const std::optional<quillon::RangeScanCreateRangeScanConfig>& RangeOptions() const { return rangeOptions_; }
  const std::optional<quillon::RangeScanCreateRandomSamplingConfig>& SamplingOptions() const {
    return samplingOptions_;
  }
  const std::map<uint16_t, quillon::RangeScanCreateSnapshotRequirements>& SnapshotOptions() const {
    return vBucketToSnapshotOpts_;
  }

  base::Error CheckReadyForOp() const;
  // Starts the runners and returns at the first item, at the end of a scan that found none, or
  // with the recorded error when the scan is cancelled first. The result owns the manager.
  static base::Result<std::shared_ptr<ScanResult>> Scan(std::shared_ptr<rangeScanOpManager> m,
                                                       const base::Context& ctx);
  // Once: records err (when there is one) and closes cancelCh.
  void Cancel(const base::Error& err);

 private:
  rangeScanOpManager() = default;

  struct partition;

  void runScanner(const base::Context& ctx);
  // After a partition's end: true to take the next vBucket, false once the runner has left.
  bool partitionEnded(const rangeScanVbucket& vb, int failPoint, const base::Error& rawErr);
  void leave();
  // The fail point and error of the vBucket's scan, or scanPartitionMovedOn when it parked or
  // queued its next step: the runner then goes on in that step.
  std::pair<int, base::Error> scanPartition(const base::Context& ctx, clock::time_point deadline,
                                            const rangeScanVbucket& vb);
  std::pair<int, base::Error> runPartition(const std::shared_ptr<partition>& p);
  std::pair<int, base::Error> stepPartition(const std::shared_ptr<partition>& p);
  void resumePartition(const std::shared_ptr<partition>& p);
  enum class delivery { done, parked, cancelled };
  delivery deliver(const std::shared_ptr<partition>& p);
  // Puts the parked partitions back on the executor: room in the result queue, or the scan's end.
  void resumeParked();
  void roomFreed();  // the reader took an item
  void go(std::function<void()> fn);
  base::Result<std::shared_ptr<const quillon::RangeScanCreateResult>> createStream(
      const base::Context& ctx, const std::shared_ptr<RequestSpan>& parent, clock::time_point deadline,
      uint16_t vbID, const std::optional<quillon::RangeScanCreateRangeScanConfig>& rangeOpts);
  struct continued {
    std::vector<quillon::RangeScanItem> items;
    bool complete = false;
    base::Error err;
  };
  continued continueStream(const std::shared_ptr<RequestSpan>& parent,
                           const quillon::RangeScanCreateResult& stream);
  void cancelStream(const std::shared_ptr<RequestSpan>& parent, clock::time_point deadline,
                    const quillon::RangeScanCreateResult& stream);
  void runnerFinished();
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire) == 1; }
  // Until every runner has finished and no step runs; not from a step.
  void joinRunners();

  base::Error err_;
  std::shared_ptr<RequestSpan> span_;
  TranscoderRef transcoder_;
  base::Duration timeout_{};
  std::string impersonate_;
  base::Channel<std::monostate> cancelCh_;
  std::shared_ptr<kvProviderCoreProvider> agent_;
  std::shared_ptr<tracerWrapper> tracer_;
  TranscoderRef defaultTranscoder_;
  base::Duration defaultTimeout_{};
  uint32_t cid_ = 0;
  std::string bucketName_;
  std::string scopeName_;
  std::string collectionName_;
  std::optional<quillon::RangeScanCreateRangeScanConfig> rangeOptions_;
  std::optional<quillon::RangeScanCreateRandomSamplingConfig> samplingOptions_;
  std::map<uint16_t, quillon::RangeScanCreateSnapshotRequirements> vBucketToSnapshotOpts_;
  int numVbuckets_ = 0;
  std::map<int, std::vector<uint16_t>> serverToVbucketMap_;
  bool keysOnly_ = false;
  uint32_t itemLimit_ = rangeScanDefaultItemLimit;
  uint32_t byteLimit_ = rangeScanDefaultBytesLimit;
  uint16_t maxConcurrency_ = rangeScanDefaultConcurrency;
  ScanResult* result_ = nullptr;  // owns this manager
  std::atomic<uint32_t> cancelled_{0};

  // Shared by the runners from Scan on.
  base::Channel<std::shared_ptr<ScanResultItem>> resultChan_;
  std::unique_ptr<rangeScanLoadBalancer> balancer_;
  std::atomic<uint32_t> finished_{0};
  std::atomic<int32_t> running_{0};
  std::mutex runnersLock_;  // orders a runner's last empty check against a put-back after "busy"
  int alive_ = 0;           // runners that have not left; under runnersLock_
  bool started_ = false;               // written by Scan only
  std::mutex parkLock_;  // guards parked_; a partition parks under it only while the queue is full
  std::vector<std::shared_ptr<partition>> parked_;
  std::mutex stepsLock_;  // guards steps_
  std::condition_variable stepsDone_;
  int steps_ = 0;  // steps queued or running
};

}  // namespace plover
