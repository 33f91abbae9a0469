// The rows of a view result as plover's ViewResult reads them from the core client's view row
// reader over a response body. The first byte picks the ending (bit 0: closed, else dropped; bit
// 1: the rows taken as bytes half way); the rest is the body.
//
// ViewResult gives every row the reader gives, none more; a row that does not decode is reported
// by Err, and a failed reader is never a success. The metadata decodes only once the rows ended
// cleanly. Closed or dropped, the body is closed once and the request released.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "plover/provider_test_util.h"
#include "plover/views.h"
#include "quillon/core/row_streamer.h"
#include "quillon/http/views.h"

namespace {

// The core reader as the view provider presents it.
class coreRows final : public plover::viewRowReader {
 public:
  explicit coreRows(std::unique_ptr<quillon::ViewQueryRowReader> r) : r_(std::move(r)) {}
  base::Error Close() override { return r_->Close(); }
  base::Error Err() override { return r_->Err(); }
  base::Result<std::string> MetaData() override { return r_->MetaData(); }
  std::optional<std::string> NextRow() override { return r_->NextRow(); }

 private:
  std::unique_ptr<quillon::ViewQueryRowReader> r_;
};

struct counts {
  int closes = 0;
  int releases = 0;
};

// The core reader over the body, or none when the body does not even start a response.
std::unique_ptr<quillon::ViewQueryRowReader> reader(const std::string& body, counts& c) {
  base::Result<std::unique_ptr<quillon::queryStreamer>> qs =
      quillon::newQueryStreamer(std::make_unique<plover::testutil::memoryBody>(body, &c.closes), "rows");
  if (!qs) return nullptr;
  return std::make_unique<quillon::ViewQueryRowReader>(std::move(*qs), [&c] { ++c.releases; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool close = (data[0] & 1) != 0;
  const bool raw = (data[0] & 2) != 0;
  const std::string body(tw_fuzz::Text(data + 1, size - 1));

  // What the core reader alone gives.
  counts bare;
  std::size_t wantRows = 0;
  bool readerFailed = false;
  {
    std::unique_ptr<quillon::ViewQueryRowReader> r = reader(body, bare);
    if (!r) return 0;
    while (r->NextRow()) ++wantRows;
    readerFailed = static_cast<bool>(r->Err());
    (void)r->Close();
  }

  counts c;
  std::size_t rows = 0;
  {
    plover::ViewResult result(std::make_unique<coreRows>(reader(body, c)));
    const std::size_t rawAt = wantRows / 2;
    std::optional<plover::ViewResultRaw> taken;
    for (;;) {
      if (raw && !taken && rows == rawAt) {
        taken.emplace(result.Raw());
        TW_FUZZ_CHECK(!result.Next());
        TW_FUZZ_CHECK(static_cast<bool>(result.Err()) && !result.MetaData().has_value());
        while (taken->NextBytes()) ++rows;
        break;
      }
      if (!result.Next()) break;
      ++rows;
    }
    if (!taken) {
      const base::Error err = result.Err();
      if (readerFailed) TW_FUZZ_CHECK(static_cast<bool>(err));
      base::Result<plover::ViewMetaData> meta = result.MetaData();
      if (readerFailed) TW_FUZZ_CHECK(!meta.has_value());
      if (!meta) TW_FUZZ_CHECK(!meta.error().Message().empty());
      if (close) (void)result.Close();
    } else {
      if (readerFailed) TW_FUZZ_CHECK(static_cast<bool>(taken->Err()));
      if (close) (void)taken->Close();
    }
  }
  TW_FUZZ_CHECK(rows == wantRows);
  TW_FUZZ_CHECK(c.closes == 1);
  TW_FUZZ_CHECK(c.releases >= 1);
  return 0;
}
