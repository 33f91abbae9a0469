#include "quillon/kv/orphan_reporter.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/json.h"
#include "quillon/core/log.h"

namespace quillon {

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::seconds(10);
constexpr int kDefaultSampleSize = 10;

// One element of "top_requests", in the report's key order.
struct zombieLogItem {
  std::string ConnectionID;
  std::string OperationID;
  std::string RemoteSocket;
  std::string LocalSocket;
  uint64_t ServerDurationUs = 0;
  uint64_t TotalServerDurationUs = 0;
  uint64_t TotalDurationUs = 0;
  std::string OperationName;

  static constexpr auto kFields = std::make_tuple(
      base::F("ConnectionID", &zombieLogItem::ConnectionID, "last_local_id"),
      base::F("OperationID", &zombieLogItem::OperationID, "operation_id"),
      base::F("RemoteSocket", &zombieLogItem::RemoteSocket, "last_remote_socket,omitempty"),
      base::F("LocalSocket", &zombieLogItem::LocalSocket, "last_local_socket,omitempty"),
      base::F("ServerDurationUs", &zombieLogItem::ServerDurationUs, "last_server_duration_us,omitempty"),
      base::F("TotalServerDurationUs", &zombieLogItem::TotalServerDurationUs, "total_server_duration_us,omitempty"),
      base::F("TotalDurationUs", &zombieLogItem::TotalDurationUs, "total_duration_us,omitempty"),
      base::F("OperationName", &zombieLogItem::OperationName, "operation_name"));
};

struct zombieLogJsonEntry {
  int Count = 0;
  std::vector<zombieLogItem> Top;

  static constexpr auto kFields = std::make_tuple(base::F("Count", &zombieLogJsonEntry::Count, "total_count"),
                                                  base::F("Top", &zombieLogJsonEntry::Top, "top_requests"));
};

// Keyed by service name.
using zombieLogService = std::map<std::string, zombieLogJsonEntry>;

// Whole microseconds, truncated; a negative duration (a clock step) counts as none.
uint64_t Micros(base::Duration d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

zombieLoggerComponent::zombieLoggerComponent(base::Duration interval, int sampleSize, AfterFunc after,
                                             std::function<Clock::time_point()> now)
    : interval_(interval < base::kNanosecond ? kDefaultInterval : interval),
      sampleSize_(static_cast<std::size_t>(sampleSize < 1 ? kDefaultSampleSize : sampleSize)),
      after_(std::move(after)),
      now_(std::move(now)),
      stopSig_(base::Channel<std::monostate>::New()) {
  zombieOps_.reserve(sampleSize_);
}

zombieLoggerComponent::~zombieLoggerComponent() = default;

void zombieLoggerComponent::Start() {
  for (;;) {
    // A fresh timer per cycle, so that the interval counts from the end of the previous one; its
    // context ends it when the stop comes first.
    auto [cycle, cancel] = base::WithCancel(base::Context::Background());
    base::Channel<Clock::time_point> timer = after_(cycle, interval_);
    auto fired = base::Select(base::Context::Background(), base::RecvCase(stopSig_), base::RecvCase(timer));
    cancel();
    if (!fired || fired->index() == 0) return;
    // A stop that came with the timer wins: no report after Stop.
    if (auto stopped = stopSig_.TryReceive(); stopped && !stopped->has_value()) return;

    std::optional<std::string> report = createOutput();
    if (!report) continue;
    LogExf(LogWarn, 0, "Orphaned responses observed:\n {}", *report);
    // Read and reset only in a cycle that reports: quiet cycles add to the next report's count.
    const uint32_t evicted = tombstonesEvictedCount_.exchange(0);
    if (evicted != 0) {
      LogExf(LogWarn, 0,
             "{} request tombstones have been evicted from the cache. It is possible some orphaned responses are "
             "missing from the output.",
             evicted);
    }
  }
}

void zombieLoggerComponent::Stop() { stopSig_.Close(); }

void zombieLoggerComponent::RecordTombstoneEviction() { tombstonesEvictedCount_.fetch_add(1); }

bool zombieLoggerComponent::dropLocked(base::Duration d) const {
  return sampleSize_ == 0 || (zombieOps_.size() >= sampleSize_ && d < zombieOps_.front()->totalDuration);
}

void zombieLoggerComponent::RecordZombieResponse(const memdOpTombstone& tombstone, const memdQResponse& resp,
                                                 std::string_view connID, std::string_view localAddr,
                                                 std::string_view remoteAddr) {
  const memd::Packet& pkt = *resp.packet;
  auto entry = std::make_unique<zombieLogEntry>();
  entry->connectionID = connID;
  entry->operationID = fmt::format("0x{:x}", pkt.opaque);
  entry->remoteSocket = remoteAddr;
  entry->localSocket = localAddr;
  if (pkt.server_duration_frame) entry->serverDuration = pkt.server_duration_frame->server_duration;
  entry->totalServerDuration = tombstone.totalServerDuration + entry->serverDuration;
  entry->totalDuration = now_() - tombstone.dispatchTime;
  entry->operationName = memd::Name(pkt.command);

  {
    std::shared_lock lock(zombieLock_);
    if (dropLocked(entry->totalDuration)) return;
  }
  std::unique_lock lock(zombieLock_);
  // Another read loop may have filled the sample in between.
  if (dropLocked(entry->totalDuration)) return;
  // Among equal durations the new entry goes last.
  auto at =
      std::upper_bound(zombieOps_.begin(), zombieOps_.end(), entry->totalDuration,
                       [](base::Duration d, const std::unique_ptr<zombieLogEntry>& e) { return d < e->totalDuration; });
  if (zombieOps_.size() < sampleSize_) {
    zombieOps_.insert(at, std::move(entry));
    return;
  }
  // Full: the entries below the new one move down a place, which drops the shortest. `at` is past
  // the first entry here, since the new entry is not shorter than it.
  std::move(zombieOps_.begin() + 1, at, zombieOps_.begin());
  *(at - 1) = std::move(entry);
}

std::optional<std::string> zombieLoggerComponent::createOutput() {
  std::vector<std::unique_ptr<zombieLogEntry>> ops;
  ops.reserve(sampleSize_);
  {
    std::unique_lock lock(zombieLock_);
    ops.swap(zombieOps_);
  }
  if (ops.empty()) return std::nullopt;

  zombieLogJsonEntry kv;
  kv.Count = static_cast<int>(ops.size());
  kv.Top.reserve(ops.size());
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const zombieLogEntry& e = **it;
    kv.Top.push_back(zombieLogItem{
        .ConnectionID = e.connectionID,
        .OperationID = e.operationID,
        .RemoteSocket = e.remoteSocket,
        .LocalSocket = e.localSocket,
        .ServerDurationUs = Micros(e.serverDuration),
        .TotalServerDurationUs = Micros(e.totalServerDuration),
        .TotalDurationUs = Micros(e.totalDuration),
        .OperationName = e.operationName,
    });
  }
  base::Result<std::string> text = base::Marshal(zombieLogService{{"kv", std::move(kv)}});
  if (!text) {
    LogDebugf("Failed to generate zombie logging JSON: {}", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace quillon
