/*
 * Sizes a batch's time limit, recognises the supported record types and runs Do. Do borrows the
 * bulk provider through the runner and hands it the whole list in one call; the per-record work is
 * the provider's.
 */
#include "plover/collection_bulk.h"

#include "plover/bucket.h"
#include "plover/kvbulk_common.h"
#include "plover/runner.h"

namespace plover {

base::Duration bulkBatchTimeout(const Collection& c, const BulkOpOptions& opts, size_t entries) {
  if (opts.Timeout != base::Duration::zero()) return opts.Timeout;
  const base::Duration each = c.timeoutsConfig.KVTimeout;
  // Held at the maximum: a cluster's KVTimeout of Duration::max() is no limit, not an overflow.
  if (entries != 0 && each > base::Duration::max() / static_cast<int64_t>(entries)) return base::Duration::max();
  // A KVTimeout of 2.5 s and 4 entries give 10 s; no entries give zero.
  return each * static_cast<int64_t>(entries);
}

// A null op gives false, as every dynamic_cast of it is null. A new record type must be added here
// too.
bool isBulkKind(const BulkOp* op) {
  return dynamic_cast<const GetOp*>(op) || dynamic_cast<const GetAndTouchOp*>(op) ||
         dynamic_cast<const TouchOp*>(op) || dynamic_cast<const RemoveOp*>(op) || dynamic_cast<const UpsertOp*>(op) ||
         dynamic_cast<const InsertOp*>(op) || dynamic_cast<const ReplaceOp*>(op) ||
         dynamic_cast<const AppendOp*>(op) || dynamic_cast<const PrependOp*>(op) ||
         dynamic_cast<const IncrementOp*>(op) || dynamic_cast<const DecrementOp*>(op);
}

providerController<std::shared_ptr<kvBulkProvider>> Collection::kvBulkController() const {
  providerController<std::shared_ptr<kvBulkProvider>> ctl;
  ctl.get = getKvBulkProvider;
  // Not owned: the collection keeps the controller alive.
  ctl.opController = opController.get();
  return ctl;
}

base::Error Collection::Do(const std::vector<BulkOp*>& ops, const BulkOpOptions* opts) const {
  return autoOpControlErrorOnly(kvBulkController(), "", [&](std::shared_ptr<kvBulkProvider>& p) {
    const BulkOpOptions zero{};
    return p->Do(*this, ops, opts ? *opts : zero);
  });
}

}  // namespace plover
