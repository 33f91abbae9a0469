// The backup location's history records "metadata.json", one per line of the input, and the
// history model over all of them: each record decodes, writes back to the same text, answers the
// questions asked of a record read from disk (its ranges, the estimate of a range and manifest),
// and the whole set goes through the branch points, the histories and the choice of one.
//
// Records read from disk are validated by the destination before its ActionBackup and downloads
// look up parts; the record questions here are those that come before that validation.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/history.h"
#include "backup/internal/continuous/destinations/metadata.h"
#include "base/slog_capture.h"
#include "base/time.h"
#include "fuzz/fuzz.h"
#include "toolshed/fs/util/util.h"

namespace {

namespace dst = backup::continuous::destinations;

constexpr uint16_t kVB = 3;

// The records of one vBucket held in memory: vBucket UUID -> node -> record.
class MapDest final : public dst::Dest {
 public:
  std::map<uint64_t, dst::NodeMetadatas> uuids;

  base::Error ActionBackup(const base::Context&, uint16_t, uint64_t, const dst::Backup&) const override {
    return base::Error::New("read only");
  }
  base::Result<dst::CoveringSSTable> DownloadSSTableCoveringSeqno(const base::Context&, uint16_t, uint64_t,
                                                                  const std::string&, uint64_t,
                                                                  const std::string&) const override {
    return std::unexpected(base::Error::New("read only"));
  }
  base::Result<dst::NodeMetadatas> GetVBucketUUIDMetadata(const base::Context&, uint16_t vbid,
                                                          uint64_t uuid) const override {
    if (vbid != kVB) return std::unexpected(base::Error::From(dst::ErrNoSuchVBucket{vbid}));
    auto u = uuids.find(uuid);
    if (u == uuids.end()) return std::unexpected(toolshed::fs::util::ErrNotExist);
    return u->second;
  }
  base::Result<std::vector<uint64_t>> GetVBucketUUIDs(const base::Context&, uint16_t vbid) const override {
    if (vbid != kVB) return std::unexpected(base::Error::From(dst::ErrNoSuchVBucket{vbid}));
    std::vector<uint64_t> out;
    for (const auto& [u, nodes] : uuids) out.push_back(u);
    return out;
  }
  base::Result<uint16_t> NumVBuckets(const base::Context&) const override { return uint16_t{kVB + 1}; }
};

void Record(std::string_view line, std::size_t index, MapDest& dest) {
  dst::Metadata m;
  if (tw_fuzz::RoundTrip(line, m).empty()) return;

  const dst::SeqnoTimeRanges ranges = m.Ranges();
  for (const auto& r : ranges) {
    (void)m.EstimateSeqnoRangeAndManifest(r.seqnos.start, 0);
    (void)m.EstimateSeqnoRangeAndManifest(r.seqnos.start, UINT64_MAX);
  }
  (void)m.EstimateSeqnoRangeAndManifest(0, index);
  // The record of node n<index % 2> under the vBucket UUID its failover table names.
  const uint64_t uuid = m.failover_table.empty() ? index : m.failover_table[0].uuid;
  dest.uuids[uuid]["n" + std::to_string(index % 2)] = std::move(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = tw_fuzz::Text(data, size);
  MapDest dest;
  std::size_t index = 0;
  for (std::size_t start = 0; start <= text.size() && index < 16; ++index) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    Record(text.substr(start, end - start), index, dest);
    start = end + 1;
  }
  const base::Context ctx = base::Context::Background();
  base::Result<std::vector<dst::VBucketBranchPoint>> points = dst::FindBranchPoints(ctx, dest, kVB);
  if (!points || points->empty()) return 0;
  std::vector<dst::VBucketBranchPoint> copy = *points;
  const std::vector<dst::History> histories = dst::TraceHistory(copy);
  TW_FUZZ_CHECK(!histories.empty());
  base::slog::Capture log;
  for (int64_t t : {int64_t{0}, int64_t{1'000'000'000}, INT64_MAX / 2}) {
    std::vector<dst::VBucketBranchPoint> again = *points;
    (void)dst::ChooseHistory(log.logger(), base::Time::UnixNano(t), again);
  }
  return 0;
}
