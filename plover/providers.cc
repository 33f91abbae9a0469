/*
 * Refuses transactions on the connection that lacks them, and converts the engine's cleanup
 * outcomes into the SDK's records. Run fails without looking at its arguments, and Internal hands
 * out a stateless view with fixed answers. cleanupAttemptFromCore copies an attempt and sends its
 * request's three document lists through docRecordsFromCore.
 */
#include "plover/providers.h"

#include "plover/error_records.h"
#include "plover/errors.h"

namespace plover {

namespace {

class transactionsInternalFl final : public transactionsInternal {
 public:
  std::vector<TransactionCleanupAttempt> ForceCleanupQueue() override { return {}; }
  int32_t CleanupQueueLength() override { return 0; }
  bool ClientCleanupEnabled() override { return false; }
  std::vector<quillon::TransactionLostATRLocation> CleanupLocations() override { return {}; }
};

// Fills TransactionDocRecord by position: collection, scope, bucket, ID. All four are strings, so
// reordering the struct's fields would still compile and mix them up.
std::vector<TransactionDocRecord> docRecordsFromCore(const std::vector<quillon::TransactionsDocRecord>& records) {
  std::vector<TransactionDocRecord> out;
  out.reserve(records.size());
  for (const quillon::TransactionsDocRecord& r : records)
    out.push_back({r.CollectionName, r.ScopeName, r.BucketName, r.ID});
  return out;
}

}  // namespace

base::Result<TransactionResult> transactionsProviderFl::Run(const AttemptFunc&, const TransactionOptions*, bool) {
  return std::unexpected(MakeError(
      wrappedError{"transactions are not currently supported against the orvelle2 protocol", ErrFeatureNotAvailable}));
}

std::unique_ptr<transactionsInternal> transactionsProviderFl::Internal() {
  return std::make_unique<transactionsInternalFl>();
}

TransactionCleanupAttempt cleanupAttemptFromCore(const quillon::TransactionsCleanupAttempt& a) {
  TransactionCleanupAttempt out{a.Success,         a.IsReqular,    a.AttemptID,     a.AtrID,
                                a.AtrCollectionName, a.AtrScopeName, a.AtrBucketName, std::nullopt};
  // A null request leaves out.Request empty, which callers can tell apart from a request whose
  // document lists are empty.
  if (const quillon::TransactionsCleanupRequest* r = a.Request.get()) {
    TransactionCleanupRequest req;
    req.AttemptID = r->AttemptID;
    req.AtrID = r->AtrID;
    req.AtrCollectionName = r->AtrCollectionName;
    req.AtrScopeName = r->AtrScopeName;
    req.AtrBucketName = r->AtrBucketName;
    req.Inserts = docRecordsFromCore(r->Inserts);
    req.Replaces = docRecordsFromCore(r->Replaces);
    req.Removes = docRecordsFromCore(r->Removes);
    req.State = r->State;
    out.Request = std::move(req);
  }
  return out;
}

}  // namespace plover
