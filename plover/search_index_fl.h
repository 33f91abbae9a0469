// The gRPC search index provider's conversions of received messages, for tests and fuzz targets.
// Internal to plover (search_index_provider_fl.cc); it names the generated protocol types.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "orvelle/admin/search/v1/search.pb.h"
#include "plover/search_index_manager.h"

namespace plover::search_index_detail {

// Each value's JSON text; the first value without one ends it with the encoder's error.
base::Result<void> serializeBytesMap(const std::optional<JsonObjectMap>& in,
                                     google::protobuf::Map<std::string, std::string>& out);
// Each entry exactly one JSON value (empty bytes are none); the first that is not ends it with the
// decoder's error.
base::Result<JsonObjectMap> deserializeBytesMap(const google::protobuf::Map<std::string, std::string>& in);
// A received index; a map that does not read is a GenericError without context.
base::Result<SearchIndex> indexFromFL(const ::orvelle::admin::search::v1::Index& index);
// "analyzed": one JSON array (null: empty).
base::Result<std::vector<nlohmann::json>> decodeAnalyzedFL(std::string_view bytes);

}  // namespace plover::search_index_detail
