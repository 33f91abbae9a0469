// Search over the gRPC connection.
#include "plover/errors.h"
#include "plover/fl_providers.h"
#include "plover/search_options.h"
#include "plover/search_result.h"

namespace plover {

base::Result<SearchResult> searchProviderFl::Search(const keyspace*, const std::string&, const SearchRequest&,
                                                    const SearchOptions&) {
  return std::unexpected(ErrFeatureNotAvailable);
}

base::Result<SearchResult> searchProviderFl::SearchQuery(const std::string&, const search::Query&,
                                                         const SearchOptions&) {
  return std::unexpected(ErrFeatureNotAvailable);
}

}  // namespace plover
