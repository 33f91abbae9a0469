// The collection manager over gRPC: not built yet, so every operation refuses before anything is
// sent.
#include "plover/collection_manager.h"
#include "plover/errors.h"
#include "plover/fl_providers.h"

namespace plover {

base::Error collectionsManagementProviderFl::CreateCollection(const std::string&, const std::string&,
                                                              const CreateCollectionSettings&,
                                                              const CreateCollectionOptions&) {
  return ErrFeatureNotAvailable;
}
base::Error collectionsManagementProviderFl::CreateScope(const std::string&, const CreateScopeOptions&) {
  return ErrFeatureNotAvailable;
}
base::Error collectionsManagementProviderFl::DropCollection(const std::string&, const std::string&,
                                                            const DropCollectionOptions&) {
  return ErrFeatureNotAvailable;
}
base::Error collectionsManagementProviderFl::DropScope(const std::string&, const DropScopeOptions&) {
  return ErrFeatureNotAvailable;
}
base::Result<std::vector<ScopeSpec>> collectionsManagementProviderFl::GetAllScopes(const GetAllScopesOptions&) {
  return std::unexpected(ErrFeatureNotAvailable);
}
base::Error collectionsManagementProviderFl::UpdateCollection(const std::string&, const std::string&,
                                                              UpdateCollectionSettings, const UpdateCollectionOptions&) {
  return ErrFeatureNotAvailable;
}

}  // namespace plover
