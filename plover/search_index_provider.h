// The steps of the search index manager's REST form that tests and fuzz targets reach on their
// own. Internal to plover (search_index_provider_core.cc).
//
// Thread safety: pure functions, but for the verifier each asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plover/mgmt.h"
#include "plover/providers.h"
#include "plover/search_index_manager.h"

namespace plover::search_index_detail {

// Refuses an empty index name, before anything is sent.
base::Error checkIndexName(const std::string& name);

// "/api/index", or "/api/bucket/<b>/scope/<s>/index" with both names escaped as segments.
std::string pathPrefix(const keyspace* scope);

// Refuses a mapping with a "vector" or "vector_base64" field when the verifier reports vector
// search unsupported; asks it once per vector field met, never when none is. A property with
// "fields" is not descended into.
base::Error validateIndexVectorMappings(const std::optional<JsonObjectMap>& params, searchCapabilityVerifier& verifier);

// The reason of a failed reply as an HTTPError, or none when the body cannot be read.
base::Error tryParseErrorMessage(const mgmtRequest& req, mgmtResponse& resp);

// The 200 replies' bodies.
base::Result<std::vector<SearchIndex>> decodeIndexes(std::string_view body);
base::Result<SearchIndex> decodeIndex(std::string_view body);
base::Result<std::vector<nlohmann::json>> decodeAnalyzed(std::string_view body);
base::Result<uint64_t> decodeCount(std::string_view body);

}  // namespace plover::search_index_detail
