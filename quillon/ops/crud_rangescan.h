// Range scans: the keys, or whole documents, of one vBucket read from the server that holds its
// active copy, by key range or by random sample. RangeScanCreate opens a scan through the normal
// collection-aware dispatch and hands back a scan handle; the handle's RangeScanContinue asks the
// same connection for the next batches and RangeScanCancel ends the scan early. Continue and
// cancel go straight to the connection that created the scan (it exists only there); once that
// connection is gone they fail with errConnectionIDInvalid.
//
// A continue's responses are handled one at a time in arrival order: the data callback runs once
// per response that carries items, the action callback exactly once, last. The two never run at
// the same time, and no data callback follows the action callback, whatever completes it (a
// response, the deadline or a cancel); a cancel from inside the data callback runs the action
// callback there. Items share the response's buffer (a decompressed value is new) and stay valid
// after the callback returns. A malformed response ends the continue with errProtocol, as does one
// that brings the continue more items than its MaxCount asked for (0 asks no limit); items
// delivered before it stay delivered.
//
// Times on the wire: without a deadline a continue's time limit is 0 and a create's
// "timeout_ms" is left out; with a deadline already passed both are 1 ms and the operation's
// timer completes it with the time-out.
//
// Thread safety: the handle is immutable and may be used from any thread; it borrows the crud
// component, which must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillon/memd/bytes.h"
#include "quillon/ops/crud.h"

namespace quillon {

struct RangeScanCreateRangeScanConfig {
  // A bound is set when it is not empty.
  memd::Bytes Start{};
  memd::Bytes End{};
  memd::Bytes ExclusiveStart{};
  memd::Bytes ExclusiveEnd{};
};

struct RangeScanCreateRandomSamplingConfig {
  uint64_t Seed = 0;
  uint64_t Samples = 0;
};

struct RangeScanCreateSnapshotRequirements {
  uint64_t VbUUID = 0;
  uint64_t SeqNo = 0;
  bool SeqNoExists = false;
};

struct RangeScanCreateOptions {
  OpDeadline Deadline{};
  std::string CollectionName{};
  std::string ScopeName{};
  uint32_t CollectionID = 0;
  bool KeysOnly = false;
  std::optional<RangeScanCreateRangeScanConfig> Range{};
  std::optional<RangeScanCreateRandomSamplingConfig> Sampling{};
  std::optional<RangeScanCreateSnapshotRequirements> Snapshot{};
  std::string User{};
  RequestSpanContext TraceContext{};
};

struct RangeScanContinueOptions {
  OpDeadline Deadline{};
  uint32_t MaxCount = 0;
  uint32_t MaxBytes = 0;
  std::string User{};
  RequestSpanContext TraceContext{};
};

struct RangeScanContinueResult {
  bool More = false;      // the scan goes on: continue again
  bool Complete = false;  // the scan is over on the server
};

struct RangeScanCancelOptions {
  OpDeadline Deadline{};
  std::string User{};
  RequestSpanContext TraceContext{};
};

struct RangeScanCancelResult {};

// Keys-only items carry only Key.
struct RangeScanItem {
  memd::Bytes Value{};
  memd::Bytes Key{};
  uint32_t Flags = 0;
  uint64_t Cas = 0;
  uint32_t Expiry = 0;
  uint64_t SeqNo = 0;
  uint8_t Datatype = 0;
};

using RangeScanContinueDataCallback = std::function<void(std::vector<RangeScanItem> items)>;
using RangeScanContinueActionCallback =
    std::function<void(const RangeScanContinueResult* result, const base::Error& err)>;
using RangeScanCancelCallback = std::function<void(const RangeScanCancelResult* result, const base::Error& err)>;

// The scan handle.
class RangeScanCreateResult {
 public:
  virtual ~RangeScanCreateResult() = default;
  virtual bool KeysOnly() const = 0;
  virtual OpResult RangeScanCancel(RangeScanCancelOptions opts, RangeScanCancelCallback cb) const = 0;
  virtual OpResult RangeScanContinue(RangeScanContinueOptions opts, RangeScanContinueDataCallback dataCb,
                                     RangeScanContinueActionCallback actionCb) const = 0;
  virtual memd::Bytes ScanUUID() const = 0;
};

// The create request's JSON body (validated in the order the messages are listed in the .cc);
// now is the moment "timeout_ms" is counted from.
base::Result<std::string> rangeScanCreateBody(const RangeScanCreateOptions& opts,
                                              std::chrono::steady_clock::time_point now);

// The items of one continue response's value: keys when keysOnly, else documents, whose snappy
// values are decompressed unless disableDecompression. A malformed value is errProtocol (wrapped,
// naming what was wrong), and so are an empty key and a value of more than maxItems items (the
// continue's limit less what it received before; SIZE_MAX for none), refused at the first item
// too many; never reads past the value.
base::Result<std::vector<RangeScanItem>> parseRangeScanItems(const memd::Bytes& value, bool keysOnly,
                                                             bool disableDecompression, std::size_t maxItems);

// The whole milliseconds from now until deadline for a wire field: 0 without a deadline, at
// least 1 with one (also when it has passed), at most the largest u32.
uint32_t rangeScanMillisUntil(OpDeadline deadline, std::chrono::steady_clock::time_point now);

}  // namespace quillon
