// Test doubles for the manifest and key-value sub-steps, over the package's recording fakes: a
// source whose Data streams the ranges it is given the way the restore source does, the sink's
// callbacks behaving as the cluster's do towards the statistics, and builders of manifests and
// ranges.
//
// StreamingSource::Data asks for the priorities, then per vBucket in ascending order opens it,
// sends the snapshot marker {0, max}, calls per_vbucket and closes it, and finally closes the
// callbacks; failing part way it returns at once without closing them, as the restore source does.
// ClusterCallbacks records snapshot markers in the statistics it is given and marks closed
// vBuckets complete there (failing for one already complete), as the cluster's callbacks do.
//
// Thread safety: the stream runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/plan/services/data/recording_callbacks_test.h"
#include "backup/internal/plan/services/data/source_sink.h"
#include "backup/internal/plan/services/data/test_fakes.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/manifest.h"
#include "backup/internal/value/stats.h"
#include "base/error.h"

namespace backup::plan::services::data::testing {

struct CollectionSpec {
  uint32_t id;
  std::string name;
};
struct ScopeSpec {
  uint32_t id;
  std::string name;
  std::vector<CollectionSpec> collections;
};

// The default-only manifest under uid, plus the scopes given (scope 0 adds to "_default").
inline ManifestPtr MakeManifest(uint64_t uid, const std::vector<ScopeSpec>& scopes = {}) {
  auto m = std::make_shared<value::Manifest>(value::NewManifest());
  for (const ScopeSpec& s : scopes) {
    if (s.id != 0) (void)m->CreateScope(uid, s.id, s.name);
    for (const CollectionSpec& c : s.collections) (void)m->CreateCollection(uid, s.id, c.id, c.name, 0);
  }
  m->id = uid;
  return m;
}

// A range for every vBucket in [first, last], as the data-range step saves them.
inline value::DataRanges MakeRanges(uint16_t first, uint16_t last) {
  value::SourceDataRanges sources;
  for (uint32_t vb = first; vb <= last; ++vb)
    (void)sources.Set(static_cast<uint16_t>(vb), std::make_shared<value::SourceDataRange>());
  return value::NewDataRanges(sources, value::SinkDataRanges{});
}

inline std::vector<uint16_t> Present(const value::DataRanges& ranges) {
  std::vector<uint16_t> out;
  for (uint16_t vb = 0; vb < value::MaxVBuckets; ++vb)
    if (ranges.Get(vb)) out.push_back(vb);
  return out;
}

inline std::shared_ptr<value::CollectionMapping> Map(value::collections::CollectionString source,
                                                     value::collections::CollectionString sink,
                                                     bool remapping = false) {
  return std::make_shared<value::CollectionMapping>(value::CollectionMapping{source, sink, remapping});
}

// "source->sink" of each mapping, in text form.
inline std::vector<std::string> Texts(const value::CollectionMappings& mappings) {
  std::vector<std::string> out;
  for (const auto& m : mappings) out.push_back(m->source.String() + "->" + m->sink.String());
  return out;
}

class ClusterCallbacks : public RecordingCallbacks {
 public:
  void SetBucketStats(std::shared_ptr<value::BucketStats> stats) override {
    RecordingCallbacks::SetBucketStats(stats);
    RecordMarkersIn(stats);
    stats_ = std::move(stats);
  }
  base::Error CloseVBuckets(const std::vector<uint16_t>& vbs) override {
    if (base::Error err = RecordingCallbacks::CloseVBuckets(vbs)) return err;
    return stats_ ? stats_->CompleteVBuckets(vbs) : base::Error{};
  }

 private:
  std::shared_ptr<value::BucketStats> stats_;
};

// What StreamingSource::Data was given.
struct DataCall {
  ManifestPtr source_manifest, sink_manifest;
  std::optional<value::collections::CollectionFilter> filter;  // unset: none given
  std::vector<uint16_t> vbuckets;                              // the ranges present
  Callbacks* head = nullptr;
};

class StreamingSource : public FakeSource {
 public:
  explicit StreamingSource(CallLog& log) : FakeSource(log) { stats = value::NewClusterStats([] { return int64_t{1}; }); }

  std::vector<DataCall> data_calls;
  // With a value, the stream stops with stream_error once that many vBuckets were closed.
  std::optional<std::size_t> fail_after;
  bool fail_once = false;  // the failure clears fail_after
  base::Error stream_error = base::Error::New("stream broke");
  // Runs for every vBucket between its snapshot marker and its close.
  std::function<base::Error(uint16_t vb, Callbacks& head)> per_vbucket;

  base::Error Data(std::string_view source_bucket, std::string_view source_uuid, const ManifestPtr& source_manifest,
                   const ManifestPtr& sink_manifest, const value::collections::CollectionFilter* filter,
                   const value::DataRanges& ranges, Callbacks& callbacks) override {
    DataCall call{source_manifest, sink_manifest, {}, Present(ranges), &callbacks};
    if (filter) call.filter = *filter;
    data_calls.push_back(call);
    if (base::Error err = FakeSource::Data(source_bucket, source_uuid, source_manifest, sink_manifest, filter,
                                           ranges, callbacks))
      return err;

    if (auto priorities = callbacks.GetVBPriorities(); !priorities) return priorities.error();
    std::size_t closed = 0;
    auto failing = [&] {
      if (!fail_after || closed != *fail_after) return false;
      if (fail_once) fail_after.reset();
      return true;
    };
    for (uint16_t vb : call.vbuckets) {
      if (failing()) return stream_error;
      if (base::Error err = callbacks.OpenVBuckets({vb})) return err;
      if (base::Error err = callbacks.SnapshotMarker(vb, {0, std::numeric_limits<uint64_t>::max(), std::nullopt}))
        return err;
      if (per_vbucket)
        if (base::Error err = per_vbucket(vb, callbacks)) return err;
      if (base::Error err = callbacks.CloseVBuckets({vb})) return err;
      ++closed;
    }
    if (failing()) return stream_error;
    return callbacks.Close();
  }
};

}  // namespace backup::plan::services::data::testing
