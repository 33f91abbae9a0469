// Test doubles for the data step: a Source and a Sink that record every call (name and arguments,
// in call order) and answer what the test set up, plus a capture of the log lines.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "backup/internal/plan/services/data/source_sink.h"
#include "base/error.h"
#include "toolshed/testutil/log_capture.h"

namespace backup::plan::services::data::testing {

// The call log both fakes share; PersistVBDataRange may arrive from several tasks.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the caller can inspect it while other tasks go on
  // adding.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  // Mutable so that the const Calls can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Answers from its public fields, which a test sets before running the step. Each operation logs
// first and answers second, so a call that fails still leaves its entry. The log is held by
// reference and must outlive the fake.
class FakeSource : public Source {
 public:
  explicit FakeSource(CallLog& log) : log_(log) {}

  // The default is a successful read that found nothing; assigning std::unexpected(err) makes the
  // read fail.
  base::Result<std::optional<value::Restrictions>> restrictions = std::optional<value::Restrictions>{};
  base::Result<value::SourceDataRanges> data_ranges = value::SourceDataRanges{};
  base::Result<ManifestPtr> manifest = ManifestPtr{};
  // Null unless a test or a derived class sets it.
  std::shared_ptr<value::ClusterStats> stats;
  base::Error data_err;

  base::Error Data(std::string_view source_bucket, std::string_view source_uuid, const ManifestPtr&,
                   const ManifestPtr&, const value::collections::CollectionFilter* filter,
                   const value::DataRanges& ranges, Callbacks&) override {
    // A null filter is logged as "none", and the ranges appear only as a count: three transferring
    // ranges end the entry with "ranges=3". The callbacks are not driven, so a derived class that
    // wants a stream must run it itself.
    log_.Add(fmt::format("source.Data({}, {}, filter={}, ranges={})", source_bucket, source_uuid,
                         filter ? filter->String() : "none", ranges.NumTransferring()));
    return data_err;
  }
  base::Error DownloadThrennIndexes(std::string_view bucket) override {
    log_.Add(fmt::format("source.DownloadThrennIndexes({})", bucket));
    return {};
  }
  base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("source.GetCollectionManifest({}, {})", bucket, uuid));
    return manifest;
  }
  base::Result<value::SourceDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("source.GetDataRanges({}, {})", bucket, uuid));
    return data_ranges;
  }
  base::Result<std::optional<value::Restrictions>> Restrictions(std::string_view bucket,
                                                                std::string_view uuid) override {
    log_.Add(fmt::format("source.Restrictions({}, {})", bucket, uuid));
    return restrictions;
  }
  std::shared_ptr<value::ClusterStats> Stats() override {
    log_.Add("source.Stats()");
    return stats;
  }

 private:
  CallLog& log_;
};

// Besides answering from its fields, it keeps what the step handed over, so a test can check the
// values as well as the call order. The log must outlive this fake too.
class FakeSink : public Sink {
 public:
  explicit FakeSink(CallLog& log) : log_(log) {}

  // Reads a plain int without a lock, so it belongs on the thread that calls GetDataCallbacks.
  int GetDataCallbacksCalls() const { return callbacks_calls_; }

  base::Result<ManifestPtr> manifest = ManifestPtr{};
  base::Result<CallbacksPtr> callbacks = CallbacksPtr{};
  // When set, answers GetDataCallbacks instead of `callbacks`, given the call's number from 1.
  std::function<base::Result<CallbacksPtr>(int call)> callbacks_for_call;
  base::Result<value::SinkDataRanges> data_ranges = value::SinkDataRanges{};
  // A default Error means success. Each of these is returned by one operation, after the call was
  // logged.
  base::Error persist_manifest_err, persist_ranges_err, persist_vb_err, restrictions_err, set_manifest_err;
  std::optional<value::Restrictions> got_restrictions;  // the last ones given
  value::SourceDataRanges got_source_ranges;             // what GetDataRanges was given
  value::DataRanges persisted;                           // what PersistDataRanges saved
  // The outer optional says whether the test overrides the answer; the Result inside may hold an
  // error, which makes the retrieval fail.
  std::optional<base::Result<value::DataRanges>> retrieved;  // unset: the saved ranges

  base::Result<ManifestPtr> GetCollectionManifest(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("sink.GetCollectionManifest({}, {})", bucket, uuid));
    return manifest;
  }
  base::Result<CallbacksPtr> GetDataCallbacks(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("sink.GetDataCallbacks({}, {})", bucket, uuid));
    // Counted before the choice below, so the first call passes 1. A test can thus fail call 1 and
    // serve call 2.
    ++callbacks_calls_;
    return callbacks_for_call ? callbacks_for_call(callbacks_calls_) : callbacks;
  }
  base::Result<value::SinkDataRanges> GetDataRanges(std::string_view bucket, std::string_view uuid,
                                                    const value::SourceDataRanges& source) override {
    log_.Add(fmt::format("sink.GetDataRanges({}, {}, {})", bucket, uuid, source.NumTransferring()));
    // Kept even when data_ranges holds an error, so the input can be checked after a failure.
    got_source_ranges = source;
    return data_ranges;
  }
  base::Error PersistCollectionManifest(std::string_view bucket, std::string_view uuid,
                                        const ManifestPtr& m) override {
    // A null manifest is logged as uid=0, the same as a manifest whose id is 0.
    log_.Add(fmt::format("sink.PersistCollectionManifest({}, {}, uid={})", bucket, uuid, m ? m->id : 0));
    return persist_manifest_err;
  }
  base::Error PersistDataRanges(std::string_view bucket, std::string_view uuid,
                                const value::DataRanges& ranges) override {
    log_.Add(fmt::format("sink.PersistDataRanges({}, {}, {})", bucket, uuid, ranges.NumTransferring()));
    // A failed save leaves the earlier table in place, and RetrieveDataRanges goes on returning
    // that one.
    if (!persist_ranges_err) persisted = ranges;
    return persist_ranges_err;
  }
  base::Error PersistVBDataRange(std::string_view bucket, std::string_view uuid, uint16_t vb,
                                 const value::DataRange&) override {
    // The range itself is not recorded. Streaming tasks may be here at once: the log locks itself,
    // and persist_vb_err is only read, so a test must set it before the stream starts.
    log_.Add(fmt::format("sink.PersistVBDataRange({}, {}, {})", bucket, uuid, vb));
    return persist_vb_err;
  }
  base::Error Restrictions(std::string_view bucket, std::string_view uuid,
                           const std::optional<value::Restrictions>& r) override {
    log_.Add(fmt::format("sink.Restrictions({}, {})", bucket, uuid));
    // Stored before the error is returned, so it shows what a refusing sink was given. It is empty
    // both after a nullopt and when no call came; the call log tells the two apart.
    got_restrictions = r;
    return restrictions_err;
  }
  base::Result<value::DataRanges> RetrieveDataRanges(std::string_view bucket, std::string_view uuid) override {
    log_.Add(fmt::format("sink.RetrieveDataRanges({}, {})", bucket, uuid));
    // The explicit Result gives both branches one type, and a saved table comes back as a success.
    return retrieved ? *retrieved : base::Result<value::DataRanges>(persisted);
  }
  base::Error SetCollectionManifest(std::string_view bucket, const value::BulkUpdateManifest&) override {
    log_.Add(fmt::format("sink.SetCollectionManifest({})", bucket));
    return set_manifest_err;
  }
  std::shared_ptr<value::ClusterStats> Stats() override {
    // The call is logged, but the answer is fixed at null, with no field to change it as
    // FakeSource has.
    log_.Add("sink.Stats()");
    return nullptr;
  }

 private:
  CallLog& log_;
  int callbacks_calls_ = 0;  // the plan's task only
};

// Collects the plain log lines (no time, colour or caller) while alive.
using LogCapture = toolshed::testutil::ConsoleLogCapture;

}  // namespace backup::plan::services::data::testing
