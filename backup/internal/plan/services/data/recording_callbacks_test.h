// Tests' sink end of a document stream: records every call in arrival order, answers with the
// errors and priorities the test sets, and can record snapshot markers in the bucket statistics
// as the cluster writer does. Safe to call from several tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/internal/plan/services/data/filters.h"

namespace backup::plan::services::data {

class RecordingCallbacks : public Callbacks {
 public:
  struct Call {
    std::string op{};  // the operation's name
    uint16_t vb = 0;
    std::vector<uint16_t> vbs{};
    value::Document document{};
    value::FailoverLog log{};
    value::Snapshot snapshot{};
    std::shared_ptr<value::BucketStats> stats{};
  };

  // What an operation returns, by its name; unset ones succeed.
  void FailWith(const std::string& op, base::Error err) {
    std::lock_guard lock(mu_);
    errors_[op] = std::move(err);
  }
  void SetPriorities(value::VBucketPriorities p) {
    std::lock_guard lock(mu_);
    priorities_ = std::move(p);
  }
  // Accepted snapshot markers are recorded in these statistics, as a sink does.
  void RecordMarkersIn(std::shared_ptr<value::BucketStats> stats) {
    std::lock_guard lock(mu_);
    marker_stats_ = std::move(stats);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ops;
    for (const Call& c : calls_) ops.push_back(c.op);
    return ops;
  }

  base::Error ChecksumFailed(uint16_t vb, const value::Document& document) override {
    return Record(Call{.op = "ChecksumFailed", .vb = vb, .document = document});
  }
  base::Error Close() override { return Record(Call{.op = "Close"}); }
  base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) override {
    return Record(Call{.op = "CloseVBuckets", .vbs = vbs});
  }
  base::Error Document(uint16_t vb, value::Document& document) override {
    return Record(Call{.op = "Document", .vb = vb, .document = document});
  }
  base::Error FailoverLog(uint16_t vb, const value::FailoverLog& log) override {
    return Record(Call{.op = "FailoverLog", .vb = vb, .log = log});
  }
  base::Result<value::VBucketPriorities> GetVBPriorities() override {
    if (base::Error err = Record(Call{.op = "GetVBPriorities"})) return std::unexpected(err);
    std::lock_guard lock(mu_);
    return priorities_;
  }
  base::Error OpenVBuckets(const std::vector<uint16_t>& vbs) override {
    return Record(Call{.op = "OpenVBuckets", .vbs = vbs});
  }
  void SetBucketStats(std::shared_ptr<value::BucketStats> stats) override {
    // Setting the statistics cannot fail: a scripted error for it has nowhere to go.
    (void)Record(Call{.op = "SetBucketStats", .stats = std::move(stats)});
  }
  base::Error SnapshotMarker(uint16_t vb, const value::Snapshot& snapshot) override {
    base::Error err = Record(Call{.op = "SnapshotMarker", .vb = vb, .snapshot = snapshot});
    std::shared_ptr<value::BucketStats> stats{};
    {
      std::lock_guard lock(mu_);
      stats = marker_stats_;
    }
    if (!err && stats) stats->SnapshotMarkerReceived(vb, snapshot, true);
    return err;
  }

 private:
  base::Error Record(Call call) {
    std::lock_guard lock(mu_);
    std::string op = call.op;
    calls_.push_back(std::move(call));
    auto it = errors_.find(op);
    return it == errors_.end() ? base::Error() : it->second;
  }

  mutable std::mutex mu_;  // guards the fields below
  std::vector<Call> calls_;
  std::map<std::string, base::Error> errors_;
  value::VBucketPriorities priorities_;
  std::shared_ptr<value::BucketStats> marker_stats_;
};

}  // namespace backup::plan::services::data
