// The index step of a bucket's restore plan: an Index holding up to two parts, the bucket's
// secondary-index definitions (gsi) and its view design documents (views), each moved from the
// Source to the Sink in one read and one write.
//
// Stored form ("plan.json"): fields in field-list order (kFields). An Index always writes "gsi" and
// "views", null for an absent part, and has no "complete" of its own: it is complete when both
// parts are absent or complete. A part writes its names and UUIDs only when not empty, gsi its
// "collections" object always, and "complete" always. The records decode from that form back to
// the same bytes.
//
// Step contract (as the data step's, data/data.h): Execute of a complete part returns at once,
// calling neither side and not persisting; otherwise it logs its start, reads, writes, logs its
// completion, sets complete and returns what persist returns. A failure returns before complete
// is set and before persist; nothing is retried. Callers skip an absent Index.
//
// Thread safety: Execute runs on the plan's task; the progress display calls Stats from its own
// task meanwhile, which the atomic complete flags allow. The parts are set when the plan is built
// or decoded and not replaced while it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "backup/internal/plan/services/data/data.h"
#include "backup/internal/plan/services/index/source_sink.h"
#include "backup/internal/value/backup_config.h"
#include "backup/internal/value/bucket_mapping.h"
#include "backup/internal/value/stats.h"
#include "backup/internal/value/transfer.h"
#include "base/error.h"
#include "base/fields.h"

namespace backup::plan::services::index {

using data::CompleteFlag;
using data::PersistFunc;

struct gsi : data::BucketStep {
  value::CollectionsMetaData collections;

  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "index.gsi";
  static constexpr auto kFields = data::BucketStepFields(
      base::F("Collections", &gsi::collections, "collections"));
};

struct views : data::BucketStep {
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "index.views";
  static constexpr auto kFields = data::BucketStepFields();
};

struct Index : value::PlanOperation {
  std::shared_ptr<index::gsi> gsi;
  std::shared_ptr<index::views> views;

  // The secondary indexes, then the views; a failure is wrapped with the part's name.
  base::Error Execute(Source& source, Sink& sink, const PersistFunc& persist);
  // The two parts' statistics summed, secondary indexes first.
  value::PlanStats Stats() const override;

  static constexpr std::string_view kGoName = "index.Index";
  static constexpr auto kFields =
      std::make_tuple(base::F("GSI", &Index::gsi, "gsi"), base::F("Views", &Index::views, "views"));
};

// The index step of one bucket mapping (its collection mappings already filtered). Views are left
// out when disabled, when the include and exclude lists reject the bucket as a whole, or when a
// user mapping moves the source's "_default._default" collection anywhere else: views live only in
// the default collection, so they cannot follow it. Secondary indexes are left out when disabled.
Index NewIndex(const value::BackupConfig& config, value::TransferType transfer_type,
               const value::BucketMapping& mapping, const value::CollectionsMetaData& collections);

}  // namespace backup::plan::services::index
