// Scan of Collection and its preparation on the core provider; the scan itself is
// rangescanopmanager.cc's.
#include "plover/collection_rangescan.h"

#include "base/timer.h"
#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/kvprovider_core.h"
#include "plover/rangescanopmanager.h"
#include "plover/runner.h"

namespace plover {

base::Result<std::shared_ptr<ScanResult>> Collection::Scan(const ScanType& scanType, const ScanOptions* opts) const {
  ScanOptions o = opts ? *opts : ScanOptions{};
  if (o.Timeout == base::Duration::zero()) o.Timeout = timeoutsConfig.KVScanTimeout;
  return autoOpControl<std::shared_ptr<ScanResult>>(
      kvController(), "range_scan", [&](std::shared_ptr<kvProvider>& p) { return p->Scan(*this, scanType, o); });
}

base::Result<std::shared_ptr<ScanResult>> kvProviderCore::Scan(const Collection& c, const ScanType& scanType,
                                                              const ScanOptions& opts) {
  using R = base::Result<std::shared_ptr<ScanResult>>;
  auto built = rangeScanOpManager::New(c, &scanType, agent, tracer, opts.ParentSpan, opts.ConsistentWith,
                                       opts.IDsOnly, scanSeedSource);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<rangeScanOpManager> m = std::move(*built);
  auto fail = [&](base::Error err) -> R {
    m->TraceSpan()->End();
    return std::unexpected(std::move(err));
  };

  m->SetTranscoder(opts.Transcoder);
  m->SetImpersonate(opts.Internal.User);
  m->SetTimeout(opts.Timeout);
  m->SetItemLimit(opts.BatchItemLimit.value_or(rangeScanDefaultItemLimit));
  m->SetByteLimit(opts.BatchByteLimit.value_or(rangeScanDefaultBytesLimit));
  m->SetMaxConcurrency(opts.Concurrency > 0 ? opts.Concurrency : rangeScanDefaultConcurrency);

  const base::Duration timeout =
      opts.Timeout > base::Duration::zero() ? opts.Timeout : c.timeoutsConfig.KVScanTimeout;
  auto snapshot = snapshotProvider->WaitForConfigSnapshot(opts.Context, base::Timer::Due(timeout));
  if (!snapshot) return fail(maybeEnhanceCoreErr(snapshot.error()));

  base::Result<int> numVbuckets = (*snapshot)->NumVbuckets();
  if (!numVbuckets) return fail(numVbuckets.error());
  if (*numVbuckets == 0) return fail(makeInvalidArgumentsError("can only use Scan with orvelle buckets"));
  m->SetNumVbuckets(*numVbuckets);
  m->TraceSpan()->SetAttribute("num_partitions", static_cast<int64_t>(*numVbuckets));

  std::map<int, std::vector<uint16_t>> serverToVbuckets;
  const int servers = (*snapshot)->NumServers();
  for (int i = 0; i < servers; ++i) {
    base::Result<std::vector<uint16_t>> vbs = (*snapshot)->VbucketsOnServer(i);
    if (!vbs) return fail(vbs.error());
    serverToVbuckets[i] = std::move(*vbs);
  }
  m->SetServerToVbucketMap(std::move(serverToVbuckets));

  base::Result<uint32_t> cid = getCollectionID(opts.Context, c, m->TraceSpan(), opts.Timeout, opts.Internal.User);
  if (!cid) return fail(cid.error());
  m->SetCollectionID(*cid);

  if (base::Error err = m->CheckReadyForOp()) return fail(err);
  return rangeScanOpManager::Scan(std::move(m), opts.Context);
}

}  // namespace plover
