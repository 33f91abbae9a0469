/*
 * Builds a bucket's data node and runs it. NewData copies the mapping and options into one record
 * per sub-step, leaving a pointer null where the transfer has no such sub-step. Execute runs
 * restrictions and ranges once, then hands the manifest and key-value pair to a retryer as a
 * single unit. Stats walks the same records in the same order.
 */
#include "backup/internal/plan/services/data/data.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "backup/internal/plan/step/step.h"
#include "plumelog/plumelog.h"
#include "toolshed/environment/variable/variable.h"

namespace backup::plan::services::data {

namespace {
constexpr int defaultRetries = 3;
constexpr std::string_view kRetriesVariable = "OV_PLAN_KV_OP_MAX_RETRIES";

using plan::step::AddStats;
using plan::step::WithNames;

// The names, both manifests, the mapping list and the include and exclude lists.
template <class Record>
std::shared_ptr<Record> WithCollections(const value::BucketMapping& m, const PlanOptions& options) {
  // Record must itself declare the five fields set here, since BucketStep holds just the names,
  // the UUIDs and complete; manifest and keyValue both do.
  std::shared_ptr<Record> r = WithNames<Record>(m);
  r->source_manifest = m.source_manifest;
  r->sink_manifest = m.sink_manifest;
  r->collection_mappings = m.collection_mappings;
  r->include_data = options.backup_config.include_data;
  r->exclude_data = options.backup_config.exclude_data;
  return r;
}
}  // namespace

Data NewData(value::BucketMapping& mapping, const PlanOptions& options, const Filters& filters) {
  // Clear before the WithCollections calls below: manifest and key_value both take their mappings
  // from this mapping, so clearing later would leave the old ones in the records.
  if (options.transfer_type == value::TransferTypeImport) mapping.collection_mappings.clear();

  Data d;
  d.range = std::make_shared<dataRange>();
  d.range->source_bucket = mapping.source_bucket;
  d.range->sink_bucket = mapping.sink_bucket;
  d.range->uuid = mapping.source_uuid;
  d.range->disregard_seq_no = options.disregard_seq_no;
  d.range->vbucket_filter = filters.vbucket_filter;

  d.manifest = WithCollections<manifest>(mapping, options);
  d.manifest->transfer_type = options.transfer_type.value;

  d.is_backup = options.transfer_type == value::TransferTypeBackup;

  // With disable_data the range and manifest records still exist; only key_value stays null, and
  // Execute and Stats pass over it.
  if (!options.backup_config.disable_data) {
    d.key_value = WithCollections<keyValue>(mapping, options);
    keyValue& kv = *d.key_value;
    kv.compression_filter = filters.compression_filter;
    kv.regex_filter = filters.regex_filter;
    kv.ttl_filter = filters.ttl_filter;
    kv.tombstone_filter = filters.tombstone_filter;
    kv.expired_filter = filters.expired_filter;
    kv.check_conflicts = options.transfer_type.ShouldCheckConflicts();
  }

  if (options.transfer_type.ShouldTransferRestrictions()) {
    d.restrictions = WithNames<data::restrictions>(mapping);
  }
  return d;
}

base::Error Data::Execute(Source& source, Sink& sink, const PersistFunc& persist) {
  if (restrictions)
    if (base::Error err = restrictions->Execute(source, sink, persist))
      return base::Errorf("failed to transfer restrictions: {}", err);
  if (range)
    if (base::Error err = range->Execute(source, sink, persist))
      return base::Errorf("failed to transfer data ranges: {}", err);

  int retries = defaultRetries;
  if (std::optional<int64_t> n = toolshed::environment::variable::GetInt(kRetriesVariable)) {
    // Clamped before narrowing: 5000000000 gives 2147483647, where a bare cast to a 32-bit int
    // would give 705032704.
    retries = static_cast<int>(std::clamp<int64_t>(*n, INT_MIN, INT_MAX));
    plumelog::Log("(Plan) (Data) Set key value operation retries to: {}", *n);
  }

  namespace retry = toolshed::utils::retry;
  retry::RetryerOptions<> options;
  options.algorithm = retry::AlgorithmLinear;
  options.max_retries = retries;  // the retryer reads 0 as its default of 3 and below 0 as no attempt
  options.min_delay = MinRetryDelay;
  options.max_delay = MaxRetryDelay;
  // Errors arrive wrapped by executeKeyValueandManifest, so base::Is has to search the chain; a
  // test of the outermost error alone would miss ErrManifestUpdated.
  options.should_retry = [](const retry::Context&, const std::monostate&, const base::Error& err) {
    return err && base::Is(err, ErrManifestUpdated);
  };
  options.log = [](const retry::Context& ctx, const std::monostate&, const base::Error&) {
    plumelog::Warnf("(Plan) (Data) (Attempt {}) Source manifest has been updated, will retry", ctx.Attempt());
  };
  options.sleep = retry_sleep;
  const retry::Retryer<> retryer(std::move(options));
  // No further wrapping here: the attempt has already named the sub-step that failed.
  return retryer.Do([&](const retry::Context&) { return executeKeyValueandManifest(source, sink, persist); }).err;
}

base::Error Data::executeKeyValueandManifest(Source& source, Sink& sink, const PersistFunc& persist) {
  // A backup passes false, so the check for missing system collections is asked for only in the
  // other transfer types.
  if (manifest)
    if (base::Error err = manifest->Execute(source, sink, !is_backup, persist))
      return base::Errorf("failed to transfer manifest data: {}", err);
  if (key_value)
    if (base::Error err = key_value->Execute(source, sink, persist))
      return base::Errorf("failed to transfer key value data: {}", err);
  return {};
}

value::PlanStats Data::Stats() const {
  value::PlanStats s;
  // Keep these in execution order, because the summed description comes from the first unfinished
  // record; a null record adds zeros.
  AddStats(restrictions.get(), s);
  AddStats(range.get(), s);
  AddStats(manifest.get(), s);
  AddStats(key_value.get(), s);
  return s;
}

}  // namespace backup::plan::services::data
