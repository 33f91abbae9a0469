// The gRPC search admin service's received byte maps and "analyzed" bytes as the search index
// provider reads them. The input is split at 0xff bytes: the first piece is read as "analyzed",
// the others alternate as keys and values of the three parameter maps.
//
// A read that succeeds gives values that write back and read again to the same values; a map that
// does not read fails the whole index with a GenericError without context.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "plover/error_records.h"
#include "plover/search_index_fl.h"

namespace {

using namespace plover;
namespace spb = ::orvelle::admin::search::v1;

std::vector<std::string_view> searchBytesPieces(std::string_view in) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = in.find('\xff', at);
    out.push_back(in.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

void searchBytesRoundTrip(const std::optional<JsonObjectMap>& m) {
  TW_FUZZ_CHECK(m.has_value());
  spb::Index again;
  TW_FUZZ_CHECK(search_index_detail::serializeBytesMap(m, *again.mutable_params()).has_value());
  base::Result<JsonObjectMap> back = search_index_detail::deserializeBytesMap(again.params());
  TW_FUZZ_CHECK(back.has_value() && *back == *m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces = searchBytesPieces(tw_fuzz::Text(data, size));

  base::Result<std::vector<nlohmann::json>> analyzed = search_index_detail::decodeAnalyzedFL(pieces[0]);
  if (analyzed) {
    base::Result<std::string> text = base::Marshal(*analyzed);
    TW_FUZZ_CHECK(text.has_value());
    TW_FUZZ_CHECK(search_index_detail::decodeAnalyzedFL(*text).value() == *analyzed);
  }

  spb::Index index;
  google::protobuf::Map<std::string, std::string>* maps[] = {index.mutable_params(), index.mutable_source_params(),
                                                             index.mutable_plan_params()};
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2)
    (*maps[(i / 2) % 3])[std::string(pieces[i])] = std::string(pieces[i + 1]);
  base::Result<SearchIndex> read = search_index_detail::indexFromFL(index);
  if (read) {
    searchBytesRoundTrip(read->Params);
    searchBytesRoundTrip(read->SourceParams);
    searchBytesRoundTrip(read->PlanParams);
  } else {
    const GenericError* g = base::As<GenericError>(read.error());
    TW_FUZZ_CHECK(g != nullptr && g->Context.empty());
  }
  return 0;
}
