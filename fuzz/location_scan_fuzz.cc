// A damaged continuous-backup location as the restore scans it: its buckets, the histories and
// ranges of every vBucket ("metadata.json" records and part files), the collections at the target
// (system events replayed from the tables) and each vBucket's documents up to the target, tables
// reassembled under a scratch folder. The location is laid out from the input (tree.h); the base
// backup holds bucket "orders" (UUID "5f3c") with the default collection and each vBucket folder
// of the location up to sequence number 0, and the target is 2200-01-01.
//
// Whatever the files hold, each step gives a value or an error with a text; no document comes from
// before the scan's start, and a scan's answer is the last sequence number it delivered.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "backup/internal/continuous/destinations/dest.h"
#include "backup/internal/continuous/source/source.h"
#include "backup/internal/vorrik/reader.h"
#include "base/slog.h"
#include "fuzz/fuzz.h"
#include "fuzz/tree.h"

namespace {

namespace source = backup::continuous::source;

class baseBackup final : public source::TraditionalBackup {
 public:
  explicit baseBackup(source::HighSeqnos highs) : highs_(std::move(highs)) {}
  base::Result<std::shared_ptr<backup::value::Manifest>> GetCollectionManifest(std::string_view,
                                                                              std::string_view) override {
    return std::make_shared<backup::value::Manifest>(backup::value::NewManifest());
  }
  base::Result<source::HighSeqnos> GetHighSeqnos(std::string_view, std::string_view) override {
    return highs_;
  }
  base::Result<std::map<std::string, std::string>> ListBuckets() override {
    return std::map<std::string, std::string>{{"orders", "5f3c"}};
  }

 private:
  source::HighSeqnos highs_;
};

// Sequence number 0 for each vBucket folder of the bucket, none for the others.
source::HighSeqnos HighsOf(const std::filesystem::path& bucket) {
  source::HighSeqnos highs(1024);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(bucket, ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.size() > 4 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const int vb = std::stoi(name); vb < 1024) highs[static_cast<std::size_t>(vb)] = 0;
  }
  return highs;
}

template <class T>
bool Ok(const base::Result<T>& r) {
  if (!r) TW_FUZZ_CHECK(!r.error().Message().empty());
  return r.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    base::slog::SetDefault(base::slog::Logger(base::slog::NewTextHandler([](std::string_view) { return base::Error(); })));
    backup::vorrik::InitExecutionEnvironment();
    return true;
  }();
  (void)quiet;
  const std::filesystem::path scratch = tw_fuzz::ScratchDir("location_scan");
  const std::filesystem::path location = scratch / "backup", tmp = scratch / "tmp";
  tw_fuzz::LayOutTree(location, data, size);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);

  source::Source src({.traditional_backup = std::make_shared<baseBackup>(HighsOf(location / "orders-5f3c")),
                      .threads = 1,
                      .target = base::Time::Date(2200, 1, 1, 0, 0, 0),
                      .lister = std::make_shared<backup::continuous::destinations::FilesystemDestLister>(
                          backup::continuous::destinations::NewFilesystemDestLister(location.string())),
                      .tmp_dir = tmp.string()});
  auto buckets = src.ListBuckets();
  if (!Ok(buckets)) return 0;
  for (const auto& [bucket, uuid] : *buckets) {
    auto ranges = src.GetDataRanges(bucket, uuid);
    if (!Ok(ranges)) continue;
    (void)Ok(src.GetCollectionManifest(bucket, uuid));
    for (uint16_t vb = 0; vb < backup::value::MaxVBuckets; ++vb) {
      const auto& range = ranges->Get(vb);
      if (!range) continue;
      const uint64_t start = std::max<uint64_t>(1, range->low_seq_no);
      uint64_t last = start - 1;
      auto scanned = src.DownloadAndScanSSTables(base::Context::Background(), bucket, uuid, vb, start,
                                                 [&](backup::value::Document d) {
                                                   TW_FUZZ_CHECK(d.seq_no >= start);
                                                   last = d.seq_no;
                                                   return base::Error();
                                                 });
      if (Ok(scanned)) TW_FUZZ_CHECK(*scanned == last);
    }
  }
  return 0;
}
