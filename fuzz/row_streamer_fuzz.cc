// The streaming row reader over a query-service response body: the body arrives in reads of any
// size (the first byte sets them) and ends cleanly or with a failed read (the second byte). Rows
// and outcome must not depend on the read size; every row and every metadata object must be
// valid JSON; the body is closed once; and a body whose last read failed may only succeed where
// the same bytes ending cleanly succeed, with the same metadata. The tokenizer under a small
// bound on a value's length gives what it gives without one, or the bound's error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "quillon/core/json_tokenizer.h"
#include "quillon/core/row_streamer.h"

namespace {

const base::Error kReset = base::Error::New("connection reset by peer");

class pieceBody final : public base::ReadCloser {
 public:
  pieceBody(std::string_view bytes, std::size_t perRead, base::Error end, int& closes)
      : data(bytes), per(perRead), finish(std::move(end)), closed(closes) {}
  base::ReadResult Read(std::span<char> buf) override {
    TW_FUZZ_CHECK(closed == 0);
    if (data.empty()) return {0, finish};
    const std::size_t n = std::min({buf.size(), per, data.size()});
    std::copy_n(data.data(), n, buf.data());
    data.remove_prefix(n);
    return {n, {}};
  }
  base::Error Close() override {
    ++closed;
    return {};
  }

 private:
  std::string_view data;
  std::size_t per;
  base::Error finish;
  int& closed;
};

struct outcome {
  bool created = false;
  std::vector<std::string> rows;
  std::optional<std::string> metadata;
  std::string err;
};

outcome run(std::string_view body, std::size_t perRead, const base::Error& end) {
  int closes = 0;
  outcome out;
  {
    base::Result<std::unique_ptr<quillon::queryStreamer>> qs =
        quillon::newQueryStreamer(std::make_unique<pieceBody>(body, perRead, end, closes), "results");
    if (!qs) {
      TW_FUZZ_CHECK(closes == 1);
      out.err = qs.error().Message();
      return out;
    }
    out.created = true;
    while (std::optional<std::string> row = (*qs)->NextRow()) {
      TW_FUZZ_CHECK(base::JsonValid(*row));
      out.rows.push_back(std::move(*row));
    }
    TW_FUZZ_CHECK(closes == 1);
    base::Result<std::string> md = (*qs)->MetaData();
    if (md) {
      TW_FUZZ_CHECK(!(*qs)->Err());
      TW_FUZZ_CHECK(base::JsonValid(*md) && md->front() == '{');
      out.metadata = std::move(*md);
    } else {
      TW_FUZZ_CHECK((*qs)->Err());
      out.err = (*qs)->Err().Message();
    }
  }
  TW_FUZZ_CHECK(closes == 1);
  return out;
}

// The tokenizer under a small bound: a value comes whole when it fits, as it would without the
// bound, and fails naming the bound when it does not.
void bounded(std::string_view body, std::size_t perRead) {
  constexpr std::size_t kBound = 64;
  int closes = 0;
  pieceBody small(body, perRead, base::ErrEOF, closes), large(body, perRead, base::ErrEOF, closes);
  quillon::jsonTokenizer cut(small, perRead, kBound), whole(large, perRead);
  base::Result<std::string> a = cut.RawValue(), b = whole.RawValue();
  if (!b) {
    TW_FUZZ_CHECK(!a);
  } else if (b->size() <= kBound) {
    TW_FUZZ_CHECK(a && *a == *b);
  } else {
    TW_FUZZ_CHECK(!a && a.error().Message() == "a JSON value longer than 64 bytes, the most one row or member may hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view body = tw_fuzz::Text(data + 2, size - 2);
  const base::Error end = data[1] % 2 == 0 ? base::ErrEOF : kReset;
  const outcome whole = run(body, body.size() + 1, end);
  const outcome pieces = run(body, data[0] % 16 + 1, end);
  bounded(body, data[0] % 16 + 1);
  TW_FUZZ_CHECK(whole.created == pieces.created && whole.rows == pieces.rows && whole.metadata == pieces.metadata &&
                whole.err == pieces.err);
  if (end == kReset && whole.metadata) {
    const outcome clean = run(body, body.size() + 1, base::ErrEOF);
    TW_FUZZ_CHECK(clean.metadata == whole.metadata && clean.rows == whole.rows);
  }
  return 0;
}
