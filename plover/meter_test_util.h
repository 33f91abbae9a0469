// A Meter for tests that records what it is asked and every value recorded.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plover/meter.h"

namespace plover {

// One recorder serves all requests, so Values() lists the values of different operations together,
// in the order they were recorded. Counter requests get the shared no-op and do not appear in
// Calls().
class RecordingMeter : public Meter {
 public:
  struct Call {
    std::string name;
    MeterTags tags;
  };

  base::Result<std::shared_ptr<::plover::Counter>> Counter(const std::string&, const MeterTags&) override {
    return defaultNoopCounter();
  }
  base::Result<std::shared_ptr<::plover::ValueRecorder>> ValueRecorder(const std::string& name,
                                                                       const MeterTags& tags) override {
    std::lock_guard lock(mu_);
    // The request is stored before the failure check, so refused requests appear in Calls() too.
    calls_.push_back({name, tags});
    if (fail_) return std::unexpected(fail_);
    return recorder_;
  }

  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    // The error stays in force for later requests until Fail is called again; an empty one lifts
    // it.
    fail_ = std::move(err);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // mu_ is not needed here: recorder_ is set at construction and never replaced, and the recorder
  // locks its own list.
  std::vector<uint64_t> Values() const { return recorder_->Values(); }

 private:
  class values final : public ::plover::ValueRecorder {
   public:
    void RecordValue(uint64_t v) override {
      std::lock_guard lock(mu_);
      values_.push_back(v);
    }
    std::vector<uint64_t> Values() const {
      std::lock_guard lock(mu_);
      return values_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<uint64_t> values_;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  base::Error fail_;
  std::shared_ptr<values> recorder_ = std::make_shared<values>();
};

}  // namespace plover
