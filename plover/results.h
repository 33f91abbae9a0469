// What the key-value operations hand back: the result records, the replica-read streams, and the
// rebuilding of a projected document from sub-document lookups.
//
// Result records are built once by a provider and then only read; they may be shared between
// tasks. A replica stream (coreReplicasResult) is written by one task per replica read and read by
// the caller: its counters and the closing of its queues are guarded by its lock, so each queue is
// closed once and never sent to afterwards. The reads refer to the stream without owning it:
// Close, which the destructor also runs, waits (outside the lock) until every read has reported,
// so no read's completion outlives the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer.h"
#include "plover/kv_specs.h"
#include "plover/mutation_state.h"
#include "plover/tracing.h"
#include "plover/transcoding.h"

namespace plover {

class Result {
 public:
  uint64_t Cas() const { return cas; }
  uint64_t cas = 0;
};

class GetResult : public Result {
 public:
  // Decodes the contents with the result's transcoder and flags; its error unchanged.
  base::Error Content(const ValueTarget& target) const;
  // None when the read did not ask for the expiry; 0 when it asked and the document has none;
  // otherwise the time from now until the expiry (negative once past).
  std::optional<base::Duration> Expiry() const;
  // The zero time when there is no expiry or it was not asked for.
  base::Time ExpiryTime() const { return expiryTime.value_or(base::Time()); }

  std::shared_ptr<const Transcoder> transcoder;
  uint32_t flags = 0;
  std::string contents;
  std::optional<base::Time> expiryTime;  // set when asked; the zero time: no expiry
};

class GetReplicaResult : public GetResult {
 public:
  bool IsReplica() const { return isReplica; }
  bool isReplica = false;
};

class ExistsResult : public Result {
 public:
  bool Exists() const { return docExists; }
  bool docExists = false;
};

class MutationResult : public Result {
 public:
  // None when mutation tokens are off or the server returned none.
  const std::optional<plover::MutationToken>& MutationToken() const { return mt; }
  std::optional<plover::MutationToken> mt;
};

class CounterResult : public MutationResult {
 public:
  uint64_t Content() const { return content; }
  uint64_t content = 0;
};

struct lookupInPartial {
  std::string data;  // raw JSON
  base::Error err;
  SubDocOpType op = quillon::memd::SubDocOpGet;

  // The part's error; nothing for an absent target; a byte-list target gets the raw JSON bytes;
  // otherwise the JSON decoding of the data (its error unchanged).
  base::Error as(const ValueTarget& target) const;
  // Of an exists lookup: the data read as a JSON boolean (false when it is not one); of any other
  // lookup: whether the part has no error.
  bool exists() const;
};

class LookupInResult : public Result {
 public:
  // At or beyond the number of ops: the invalid-arguments error "invalid index".
  base::Error ContentAt(std::size_t idx, const ValueTarget& target) const;
  // False at or beyond the number of ops.
  bool Exists(std::size_t idx) const;
  std::vector<lookupInPartial> contents;
};

class LookupInReplicaResult : public LookupInResult {
 public:
  bool IsReplica() const { return isReplica; }
  bool isReplica = false;
};

struct mutateInPartial {
  std::string data;  // raw JSON
  base::Error as(const ValueTarget& target) const;
};

class MutateInResult : public MutationResult {
 public:
  base::Error ContentAt(std::size_t idx, const ValueTarget& target) const;
  std::vector<mutateInPartial> contents;
};

// A stream of replica answers: Next until none, then Close.
template <class Item>
class replicasResult {
 public:
  virtual ~replicasResult() = default;
  virtual base::Error Close() = 0;
  // Waits for the next item; none once the stream is finished.
  virtual std::optional<Item> Next() = 0;
};

// The fan-out of one replica read over totalRequests copies. With no copies it is finished at
// once. The reads' owner gives a stopper, which cancels the reads still in flight, and may arm a
// closer that stops the stream at a deadline or when a context ends; the closer runs on base's
// timer thread or the context's canceller and never blocks there.
template <class Item>
class coreReplicasResult final : public replicasResult<Item> {
 public:
  coreReplicasResult(uint32_t totalRequests, std::shared_ptr<RequestSpan> span)
      : totalRequests_(totalRequests),
        resCh_(base::Channel<Item>::New(totalRequests)),
        cancelCh_(base::Channel<std::monostate>::New(0)),
        childReqsCompleteCh_(base::Channel<std::monostate>::New(0)),
        span_(std::move(span)),
        startedTime_(base::Time::Now()) {
    if (totalRequests_ == 0) {
      resCh_.Close();
      cancelCh_.Close();
      childReqsCompleteCh_.Close();
      stopped_ = allSucceeded_ = true;
      if (span_) span_->End();
    }
  }
  // A stream destroyed without Close closes itself; nobody is left to hear how it ended.
  ~coreReplicasResult() override { (void)Close(); }
  coreReplicasResult(const coreReplicasResult&) = delete;
  coreReplicasResult& operator=(const coreReplicasResult&) = delete;

  // Run once, outside the lock, when the stream stops or every read has succeeded. Set before
  // the first read starts.
  void setStopper(std::function<void()> fn) { stopper_ = std::move(fn); }

  // Stops the stream at deadline or when ctx ends, whichever comes first. Close disarms it and
  // waits for a closer already running. Call once, after setStopper.
  void armCloser(base::Timer::Clock::time_point deadline, const base::Context& ctx) {
    closer_ = std::make_shared<closerState>();
    closer_->stream = this;
    auto fire = [st = closer_] {
      std::lock_guard lock(st->mu);
      if (st->stream) st->stream->stop();
    };
    timer_ = base::Timer::At(deadline, fire);
    unregister_ = ctx.AfterFunc(fire);
  }

  // One read's success. Never blocks.
  void addResult(Item item) {
    std::function<void()> stopper;
    {
      std::lock_guard lock(lock_);
      ++successResults_;
      if (!stopped_) {
        (void)resCh_.TrySend(std::move(item));
        if (successResults_ == totalRequests_) {
          stopped_ = allSucceeded_ = true;
          cancelCh_.Close();
          resCh_.Close();
          if (span_) span_->End();
          stopper = std::move(stopper_);
        }
      }
      reported();
    }
    // Every read has reported: the stream may be gone by now, the stopper is ours.
    if (stopper) stopper();
  }
  // One read's failure: sends nothing.
  void addFailed() {
    std::lock_guard lock(lock_);
    reported();
  }

  std::optional<Item> Next() override {
    base::Result<std::optional<Item>> r = resCh_.Receive(base::Context::Background());
    return r ? std::move(*r) : std::nullopt;
  }

  // Ends the queue and cancels the reads still running, without waiting for them: Next then
  // returns what has arrived and then none. Later calls do nothing.
  void stop() {
    std::function<void()> stopper;
    {
      std::lock_guard lock(lock_);
      if (stopped_) return;
      stopped_ = true;
      cancelCh_.Close();
      resCh_.Close();
      stopper = std::move(stopper_);
    }
    if (stopper) stopper();
  }

  // Stops the reads still running and waits until each has reported; later calls do nothing.
  base::Error Close() override {
    std::call_once(disarmed_, [this] { disarm(); });
    bool wait = false;
    {
      std::lock_guard lock(lock_);
      if (closed_) return {};
      closed_ = true;
      wait = !allSucceeded_;
    }
    stop();
    if (wait) {
      (void)childReqsCompleteCh_.Receive(base::Context::Background());
      // The last reporter closed the channel under the lock: once it has let go of it, nothing
      // touches this stream any more and a caller may destroy it.
      { std::lock_guard lock(lock_); }
      if (span_) span_->End();
    }
    return {};
  }

  // Closed once the reads still running should stop.
  const base::Channel<std::monostate>& cancelCh() const { return cancelCh_; }
  base::Time startedTime() const { return startedTime_; }

 private:
  struct closerState {
    std::mutex mu;  // held while a closer runs; Close clears stream under it
    coreReplicasResult* stream = nullptr;
  };

  void reported() {  // under lock_
    ++totalResults_;
    if (totalResults_ == totalRequests_) childReqsCompleteCh_.Close();
  }
  void disarm() {
    if (!closer_) return;
    timer_.Stop();
    if (unregister_) unregister_();
    std::lock_guard lock(closer_->mu);
    closer_->stream = nullptr;
  }

  std::mutex lock_;  // guards the counters, the flags and the closing of the channels
  const uint32_t totalRequests_;
  uint32_t successResults_ = 0;
  uint32_t totalResults_ = 0;
  bool closed_ = false;
  bool stopped_ = false;       // the queue and the cancel channel are closed
  bool allSucceeded_ = false;  // every read succeeded: the span has ended
  base::Channel<Item> resCh_;
  base::Channel<std::monostate> cancelCh_;
  base::Channel<std::monostate> childReqsCompleteCh_;
  std::shared_ptr<RequestSpan> span_;
  base::Time startedTime_;
  std::function<void()> stopper_;
  std::shared_ptr<closerState> closer_;
  base::Timer timer_;
  std::function<bool()> unregister_;
  std::once_flag disarmed_;
};

class GetAllReplicasResult {
 public:
  std::optional<GetReplicaResult> Next() { return res->Next(); }
  base::Error Close() { return res->Close(); }
  std::shared_ptr<replicasResult<GetReplicaResult>> res;
};

class LookupInAllReplicasResult {
 public:
  std::optional<LookupInReplicaResult> Next() { return res->Next(); }
  base::Error Close() { return res->Close(); }
  std::shared_ptr<coreReplicasResult<LookupInReplicaResult>> res;
};

// ---- Rebuilding a projected document (the core provider's Get with projections).

struct subdocProjectionPathPart {
  std::string path;
  bool isArray = false;
  friend bool operator==(const subdocProjectionPathPart&, const subdocProjectionPathPart&) = default;
};

// The members of a path: "a.b[1].c" gives a, b (array), c; the bracketed indexes are dropped.
std::vector<subdocProjectionPathPart> pathParts(std::string_view path);

// The most parts a projected path may have: each is one level of the rebuilt document, and this
// is far more than any document's paths need.
inline constexpr std::size_t kMaxProjectionPathParts = 1000;

// The document being rebuilt: an object, an array, or a value given as raw JSON.
struct projectionNode {
  enum class Kind : uint8_t { kObject, kArray, kRaw };
  Kind kind = Kind::kObject;
  std::map<std::string, projectionNode> members;  // written in byte order
  std::vector<projectionNode> elements;
  std::string raw;

  static projectionNode object() { return {}; }
  static projectionNode array() { return projectionNode{Kind::kArray, {}, {}, {}}; }
  static projectionNode value(std::string json) { return projectionNode{Kind::kRaw, {}, {}, std::move(json)}; }
  void MarshalJSON(base::JsonWriter& w) const;
};

// Places one value into the container; members made for one path are reused by later paths that
// share its head.
void set(std::span<const subdocProjectionPathPart> parts, projectionNode& container, const std::string& value);

// Both fail with an invalid-arguments error for a path of more than kMaxProjectionPathParts parts,
// and with "could not marshal result contents" for a result nested deeper than base's JSON reader
// accepts (a deep value under a long path).
//
// From one lookup part per projected path, in request order; a failed part is left out (debug log).
base::Result<std::string> fromSubDoc(std::span<const LookupInSpec> ops, const LookupInResult& res);
// From one whole-document part: without fields its data unchanged, else the fields picked out.
base::Result<std::string> fromFullProjection(std::span<const LookupInSpec> ops, const LookupInResult& res,
                                             std::span<const std::string> fields);

}  // namespace plover
