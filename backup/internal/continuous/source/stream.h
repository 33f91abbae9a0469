// The document stream of one bucket: every vBucket with a data range, highest priority first, on
// a bounded pool of tasks, each vBucket opened, marked, fed its documents in sequence order and
// closed by one task. Only documents of collections that exist at the target time and that the
// filter selects reach the callbacks; system events never do.
//
// Thread safety: StreamDocuments calls the callbacks from several tasks at once, one vBucket per
// task; scan is called concurrently for different vBuckets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backup/internal/continuous/source/source.h"
#include "backup/internal/plan/services/data/filters.h"
#include "backup/internal/value/collections/filter.h"
#include "backup/internal/value/data_range.h"
#include "backup/internal/value/manifest.h"
#include "base/context.h"
#include "base/error.h"
#include "base/slog.h"

namespace backup::continuous::source {

// Delivers a vBucket's documents from start in sequence order; returns the last number delivered
// (start - 1 when none).
using VBucketScan =
    std::function<base::Result<uint64_t>(const base::Context& ctx, uint16_t vb, uint64_t start, const DocumentFn& fn)>;

struct StreamOptions {
  std::string bucket;  // for the records only
  int threads = 0;     // 0: one task per processor; negative is an error
  const value::Manifest* manifest = nullptr;  // at the target time: decides which collections exist
  // Source collection ids to pass on; null passes every collection that exists.
  const value::collections::CollectionFilter* filter = nullptr;
  VBucketScan scan;
  std::optional<base::slog::Logger> pool_logger{};  // the pool's own records; base::slog::Default()
};

base::Error StreamDocuments(const StreamOptions& opts, const value::DataRanges& ranges,
                            plan::services::data::Callbacks& callbacks);

}  // namespace backup::continuous::source
