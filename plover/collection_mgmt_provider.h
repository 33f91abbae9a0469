// The REST collection manager's readers, apart so that tests and the fuzz target reach them.
// Internal to plover (collection_mgmt_provider_core.cc).
//
// Thread safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "plover/collection_manager.h"
#include "plover/mgmt.h"

namespace plover::collection_detail {

// The listing's body in the core client's manifest form; failing that in the older form
// (plain-number uids, scopes and collections keyed by name), names only and in name order;
// failing both, the older form's error.
base::Result<std::vector<ScopeSpec>> decodeScopes(std::string_view body);

// A refused status's reason (rate limits, then scope and collection phrases, then 400) inside an
// HTTPError whose text is the body as received; none when the body cannot be read.
base::Error tryParseErrorMessage(const mgmtRequest& req, mgmtResponse& resp);

}  // namespace plover::collection_detail
