// The backup location's history records "metadata.json", one per line of the input, and the
// history model over them: each record decodes, writes back to the same text, answers the
// questions of the history model (its ranges, the estimate of a range and manifest), and the
// whole set goes through the branch points, the histories and the choice of one.
//
// Every line is also stored as a node's record and read back through the destination, which
// checks records when it reads them. A record it accepts goes through every lookup and range
// query (tables by id, last parts, the file covering a sequence number, ranges and gaps, the
// estimate), the download of a covering table and an action that appends to its tables, with
// the record's own numbers, their neighbours and those of any line that is a list of numbers:
// none of them may reach an assertion, and the action leaves a record that is accepted again. A
// record that decodes and is refused is refused as ErrInvalidRecord.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/destinations/history.h"
#include "backup/internal/continuous/destinations/metadata.h"
#include "base/slog.h"
#include "base/slog_capture.h"
#include "base/time.h"
#include "fuzz/fuzz.h"
#include "fuzz/tempfile.h"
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

constexpr std::size_t kMaxProbes = 64;    // numbers each accepted record is asked about
constexpr std::size_t kMaxEstimates = 16;  // of them, as starts and as CAS values of the estimate
constexpr std::size_t kMaxDownloads = 4;   // of them, for the file-system lookups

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

// Each number and its neighbours, as far as the cap allows.
void AddProbe(std::vector<uint64_t>& probes, uint64_t v) {
  for (uint64_t p : {v, v - 1, v + 1})
    if (probes.size() < kMaxProbes && std::find(probes.begin(), probes.end(), p) == probes.end()) probes.push_back(p);
}

std::vector<uint64_t> Probes(const dst::Metadata& m, const std::vector<uint64_t>& given) {
  std::vector<uint64_t> out;
  for (uint64_t v : given) AddProbe(out, v);
  AddProbe(out, 0);
  for (const auto& f : m.files) {
    AddProbe(out, f.id);
    for (const auto& p : f.parts) {
      AddProbe(out, p.low_seqno);
      AddProbe(out, p.high_seqno);
    }
  }
  for (const auto& g : m.generations) {
    AddProbe(out, g.range.start);
    AddProbe(out, g.range.end);
    AddProbe(out, g.max_cas);
  }
  for (const auto& g : m.gaps) {
    AddProbe(out, g.start);
    AddProbe(out, g.end);
  }
  return out;
}

// The lookups and range queries of a record the destination accepted.
void Lookups(const dst::Metadata& m, const std::vector<uint64_t>& probes) {
  for (const dst::SSTableMetadata& f : m.files) {
    TW_FUZZ_CHECK(m.GetTable(f.id) == &f);
    TW_FUZZ_CHECK((m.GetPreviousPart(f.id) == dst::PartPosition{f.parts.back().id, f.parts.back().size}));
  }
  const dst::SeqnoTimeRanges ranges = m.Ranges();
  for (uint64_t v : probes) {
    const dst::SSTableMetadata* t = m.GetTable(v);
    TW_FUZZ_CHECK(!t || t->id == v);
    if (!t) TW_FUZZ_CHECK(m.GetPreviousPart(v) == dst::PartPosition{});

    if (std::optional<dst::FileWithSeqno> found = m.GetFileWithSeqno(v)) {
      TW_FUZZ_CHECK(found->file != nullptr && !found->file->parts.empty());
      TW_FUZZ_CHECK(found->file->parts.back().low_seqno <= v && v <= found->file->parts.back().high_seqno);
      TW_FUZZ_CHECK(found->last == (found->file == &m.files.back()));
    }
    (void)ranges.RangeContainingSeqno(v);
    (void)m.gaps.RangeContaining(v);
    for (uint64_t w : {probes.front(), probes.back()}) {
      (void)ranges.RangeIntersectingSeqno({std::min(v, w), std::max(v, w)});
      (void)m.gaps.RangeIntersecting({std::min(v, w), std::max(v, w)});
    }
  }
  for (std::size_t i = 0; i < probes.size() && i < kMaxEstimates; ++i)
    for (std::size_t j = 0; j < probes.size() && j < kMaxEstimates; ++j)
      (void)m.EstimateSeqnoRangeAndManifest(probes[i], probes[j]);
}

// <scratch>/b-u/<vBucket>/<vBucket UUID>/<line index>/metadata.json, one line's record per node.
const dst::FilesystemDest& ReadingDest() {
  static const dst::FilesystemDest d = *dst::NewFilesystemDest(std::nullopt, {"b", "u"}, tw_fuzz::ScratchDir("dest"), "");
  return d;
}
constexpr uint64_t kUUID = 1;

std::filesystem::path UUIDDir() {
  return std::filesystem::path(ReadingDest().Path()) / std::to_string(kVB) / std::to_string(kUUID);
}

// The download and an action through the destination, which read the record from its file. No
// part file exists, so a download that finds its table fails on the first part.
void ThroughDest(const dst::Metadata& m, const std::string& node, const std::vector<uint64_t>& probes) {
  const base::Context ctx = base::Context::Background();
  const std::string out = (tw_fuzz::ScratchDir("dest") / "out").string();
  for (std::size_t i = 0; i < probes.size() && i < kMaxDownloads; ++i)
    TW_FUZZ_CHECK(!ReadingDest().DownloadSSTableCoveringSeqno(ctx, kVB, kUUID, node, probes[i], out));

  // Staged files of no bytes under the probed ids: tables that hold bytes refuse them as shrunk,
  // the others get a part appended.
  static const std::string empty = [] {
    const std::filesystem::path p = tw_fuzz::ScratchDir("dest") / "empty";
    tw_fuzz::WriteFile(p, nullptr, 0);
    return p.string();
  }();
  base::Result<dst::FilesystemDest> writer =
      dst::NewFilesystemDest(std::nullopt, {"b", "u"}, tw_fuzz::ScratchDir("dest"), node);
  TW_FUZZ_CHECK(writer.has_value());
  const dst::FileIDsInfo ids = m.file_ids;
  dst::Backup b{.generation_id = 1, .failover_table = m.failover_table.Items(), .file_ids = &ids};
  for (std::size_t i = 0; i < probes.size() && i < kMaxDownloads; ++i)
    b.files.push_back({.our_id = probes[i], .path = empty, .size = 0, .range = {probes[i], probes[i]}});
  // What an action leaves of an accepted record is accepted again.
  if (writer->ActionBackup(ctx, kVB, kUUID, b)) return;
  base::Result<dst::CoveringSSTable> again = ReadingDest().DownloadSSTableCoveringSeqno(ctx, kVB, kUUID, node, 0, out);
  TW_FUZZ_CHECK(again || !base::Is(again.error(), dst::ErrInvalidRecord));
}

void ValidatedRecords(const std::vector<std::string_view>& lines, const std::vector<uint64_t>& given) {
  std::error_code ec;
  const std::filesystem::path dir = UUIDDir();
  std::filesystem::remove_all(dir, ec);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::filesystem::path node = dir / std::to_string(i);
    std::filesystem::create_directories(node, ec);
    TW_FUZZ_CHECK(!ec);
    tw_fuzz::WriteFile(node / "metadata.json", reinterpret_cast<const uint8_t*>(lines[i].data()), lines[i].size());
  }
  const base::Context ctx = base::Context::Background();
  base::Result<dst::NodeMetadatas> read = ReadingDest().GetVBucketUUIDMetadata(ctx, kVB, kUUID);
  const dst::NodeMetadatas accepted = read ? std::move(*read) : dst::NodeMetadatas{};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string node = std::to_string(i);
    auto it = accepted.find(node);
    if (it == accepted.end()) {
      // A record that decodes and is refused is refused as damaged.
      dst::Metadata m;
      if (!tw_fuzz::Decode(lines[i], m)) continue;
      base::Result<dst::CoveringSSTable> got = ReadingDest().DownloadSSTableCoveringSeqno(ctx, kVB, kUUID, node, 0, "");
      TW_FUZZ_CHECK(!got && base::Is(got.error(), dst::ErrInvalidRecord));
      continue;
    }
    const std::vector<uint64_t> probes = Probes(it->second, given);
    Lookups(it->second, probes);
    ThroughDest(it->second, node, probes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The destination warns of every record it refuses.
  static const bool quiet = [] {
    base::slog::SetDefault(base::slog::Logger(base::slog::NewTextHandler([](std::string_view) { return base::Error(); })));
    return true;
  }();
  (void)quiet;

  const std::string_view text = tw_fuzz::Text(data, size);
  MapDest dest;
  std::vector<std::string_view> lines;
  std::vector<uint64_t> given;  // the numbers of lines that are lists of numbers
  std::size_t index = 0;
  for (std::size_t start = 0; start <= text.size() && index < 16; ++index) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    Record(line, index, dest);
    lines.push_back(line);
    std::vector<uint64_t> numbers;
    if (tw_fuzz::Decode(line, numbers)) given.insert(given.end(), numbers.begin(), numbers.end());
    start = end + 1;
  }
  ValidatedRecords(lines, given);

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
