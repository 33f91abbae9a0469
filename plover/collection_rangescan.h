// Range and sampling scans of a collection (Scan of Collection): the documents, or only their
// IDs, of every vBucket, streamed through a ScanResult while the scan runs. Scans run over the
// core client only; the gRPC provider refuses them with ErrFeatureNotAvailable.
//
// A ScanResult is read by one task (Next), while Err and Close may be called from any task. A
// result destroyed before its scan has ended cancels the scan and waits for its runners, so no
// runner outlives the result. Items already queued when the scan ends are still delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/atomic_shared_ptr.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "plover/collection.h"
#include "plover/mutation_state.h"
#include "plover/results.h"
#include "plover/transcoding.h"

namespace plover {

// RangeScan or SamplingScan; no other type satisfies it.
class ScanType {
 public:
  virtual ~ScanType() = default;
  virtual void isScanType() const = 0;
};

struct ScanTerm {
  std::string Term;
  bool Exclusive = false;
};

// Absent bounds: from the lowest key to the highest.
struct RangeScan final : ScanType {
  std::optional<ScanTerm> From;
  std::optional<ScanTerm> To;
  void isScanType() const override {}
};

// Limit must be above zero; a Seed of zero is replaced by a random one.
struct SamplingScan final : ScanType {
  uint64_t Limit = 0;
  uint64_t Seed = 0;
  void isScanType() const override {}
};

inline constexpr uint32_t rangeScanDefaultItemLimit = 50;
inline constexpr uint32_t rangeScanDefaultBytesLimit = 15000;
inline constexpr uint16_t rangeScanDefaultConcurrency = 1;
inline constexpr size_t rangeScanDefaultResultBufferSize = 1024;

struct ScanInternalOptions {
  std::string User;
};

struct ScanOptions {
  TranscoderRef Transcoder;
  base::Duration Timeout{};  // the preparation and each vBucket's create and cancel
  SpanRef ParentSpan;
  base::Context Context;  // cancels the preparation and each vBucket's first create
  bool IDsOnly = false;
  const MutationState* ConsistentWith = nullptr;
  std::optional<uint32_t> BatchByteLimit;  // an explicit 0 is sent as 0
  std::optional<uint32_t> BatchItemLimit;
  uint16_t Concurrency = 0;
  ScanInternalOptions Internal;
};

class ScanResultItem : public Result {
 public:
  bool IDOnly() const { return keysOnly; }
  const std::string& ID() const { return id; }
  // The IDs-only message for an IDs-only item; else the transcoder's decoding.
  base::Error Content(const ValueTarget& target) const;
  // The zero time: no expiry.
  base::Time ExpiryTime() const { return expiryTime; }

  std::shared_ptr<const Transcoder> transcoder;
  std::string id;
  uint32_t flags = 0;
  std::string contents;
  base::Time expiryTime;
  bool keysOnly = false;
};

class ScanResult {
 public:
  using cancelFunc = std::function<void(const base::Error&)>;
  ScanResult(base::Channel<std::shared_ptr<ScanResultItem>> resultChan, cancelFunc cancel, uint64_t limit);
  ~ScanResult();
  ScanResult(const ScanResult&) = delete;
  ScanResult& operator=(const ScanResult&) = delete;

  // The next item; none once the scan has ended and everything was read, or once the limit was
  // passed (which stops the scan without an error).
  std::shared_ptr<ScanResultItem> Next();
  base::Error Err() const;
  // The recorded error when there is one; else cancels the scan and returns none, after which
  // Err (and a second Close) reports request canceled.
  base::Error Close();

  // Inside the SDK.
  void setErr(const base::Error& err);
  void setPeeked(std::shared_ptr<ScanResultItem> item);
  // Called once the scan's state is built: the result then owns it, and its destructor cancels
  // the scan and waits for its runners through it. roomFreed runs after Next has taken an item
  // from the queue, so that runners parked on the full queue go on.
  void setOwner(std::shared_ptr<void> owner, std::function<void()> waitRunners, std::function<void()> roomFreed);

 private:
  base::Channel<std::shared_ptr<ScanResultItem>> resultChan_;
  cancelFunc cancelFn_;
  mutable std::mutex errLock_;  // guards err_
  base::Error err_;
  const uint64_t limit_;
  std::atomic<uint64_t> numItems_{0};
  base::AtomicSharedPtr<ScanResultItem> peeked_;
  std::shared_ptr<void> owner_;
  std::function<void()> waitRunners_;
  std::function<void()> roomFreed_;
};

}  // namespace plover
