// The query index manager over the gRPC query admin service: the reading of its failure statuses
// and of its two listings.
//
// A failure the service reports as an internal error carries the query service's error number in
// its status message; " 12016 " there (with the blanks) makes the error match ErrIndexNotFound,
// else " 4300 " ErrIndexExists, each a GenericError with the same context. Every other error
// passes unchanged. Index kinds and states outside the protocol's tables read as empty texts.
//
// Internal to plover: it names generated protocol types. Thread safety: pure functions.
#pragma once

#include <string>

#include "base/error.h"
#include "plover/query_index_manager.h"
#include "quillonrpc/services.h"

namespace plover {

using flListedIndex = ::orvelle::admin::query::v1::GetAllIndexesResponse::Index;
using flBuiltIndex = ::orvelle::admin::query::v1::BuildDeferredIndexesResponse::Index;

base::Error handleQueryIndexError(const base::Error& err);
// Keyspace and namespace stay empty.
QueryIndex flIndexToQueryIndex(const flListedIndex& index);
// bucket[.scope.collection].name, "_default" for an absent scope or collection of a pair.
std::string flBuiltIndexName(const flBuiltIndex& index);

}  // namespace plover
