/*
 * Gives the scope and collection operations one shape: a lambda handed to the operation runner,
 * which calls it with a provider; the lambda checks the names it was given, replaces null options
 * with defaults and returns the provider's answer. The lambdas capture the caller's arguments by
 * reference, which holds because each call blocks until its lambda is done. A manager stores no
 * provider, only the getter set up in CollectionsV2, so building one cannot fail on a bucket that
 * is not usable. The older facade just unpacks its specs and calls the newer one.
 */
#include "plover/collection_manager.h"

#include <utility>

#include "plover/bucket.h"
#include "plover/error_records.h"
#include "plover/mgmt_rest.h"
#include "plover/runner.h"

namespace plover {

namespace {

using collProv = std::shared_ptr<collectionsManagementProvider>;

// Scope first: with both empty the scope is what the caller got wrong first.
base::Error checkNames(const std::string& scopeName, const std::string* collectionName) {
  if (scopeName.empty()) return makeInvalidArgumentsError("scope name cannot be empty");
  // A null pointer means the operation has no collection name at all (CreateScope, DropScope); a
  // pointer to an empty string is refused.
  if (collectionName && collectionName->empty()) return makeInvalidArgumentsError("collection name cannot be empty");
  return {};
}

}  // namespace

CollectionManagerV2 Bucket::CollectionsV2() const {
  // The getter's copy of self keeps the bucket alive, and with it keyspace_, whose bare address
  // goes into the same controller: a caller may drop its own bucket pointer and go on using the
  // manager.
  auto self = shared_from_this();
  return CollectionManagerV2(params_.connectionManager, {
      .get = [self] { return self->getCollectionsManagementProvider(); },
      .opController = params_.connectionManager.get(),
      .meter = params_.connectionManager->getMeter(),
      .keyspace = &keyspace_,
      .service = "management",
  });
}

CollectionManager Bucket::Collections() const { return CollectionManager(CollectionsV2()); }

base::Result<std::vector<ScopeSpec>> CollectionManagerV2::GetAllScopes(const GetAllScopesOptions* opts) const {
  return autoOpControl<std::vector<ScopeSpec>>(controller(), "manager_collections_get_all_scopes", [&](collProv& p) {
    return p->GetAllScopes(optionsOrDefaults(opts));
  });
}

base::Error CollectionManagerV2::CreateCollection(const std::string& scopeName, const std::string& collectionName,
                                                  const CreateCollectionSettings* settings,
                                                  const CreateCollectionOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_collections_create_collection", [&](collProv& p) {
    // Checked inside the lambda, so a provider that cannot be had wins: on a closed cluster
    // CreateCollection("", "") reports the shutdown, not the empty scope name.
    if (base::Error err = checkNames(scopeName, &collectionName)) return err;
    return p->CreateCollection(scopeName, collectionName, optionsOrDefaults(settings), optionsOrDefaults(opts));
  });
}

base::Error CollectionManagerV2::UpdateCollection(const std::string& scopeName, const std::string& collectionName,
                                                  UpdateCollectionSettings settings,
                                                  const UpdateCollectionOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_collections_update_collection", [&](collProv& p) {
    if (base::Error err = checkNames(scopeName, &collectionName)) return err;
    // The settings came by value, so there is no null to replace with defaults here, unlike in
    // CreateCollection.
    return p->UpdateCollection(scopeName, collectionName, settings, optionsOrDefaults(opts));
  });
}

base::Error CollectionManagerV2::DropCollection(const std::string& scopeName, const std::string& collectionName,
                                                const DropCollectionOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_collections_drop_collection", [&](collProv& p) {
    if (base::Error err = checkNames(scopeName, &collectionName)) return err;
    return p->DropCollection(scopeName, collectionName, optionsOrDefaults(opts));
  });
}

base::Error CollectionManagerV2::CreateScope(const std::string& scopeName, const CreateScopeOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_collections_create_scope", [&](collProv& p) {
    if (base::Error err = checkNames(scopeName, nullptr)) return err;
    return p->CreateScope(scopeName, optionsOrDefaults(opts));
  });
}

base::Error CollectionManagerV2::DropScope(const std::string& scopeName, const DropScopeOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_collections_drop_scope", [&](collProv& p) {
    if (base::Error err = checkNames(scopeName, nullptr)) return err;
    return p->DropScope(scopeName, optionsOrDefaults(opts));
  });
}

base::Error CollectionManager::CreateCollection(const CollectionSpec& collection, const CreateCollectionOptions* opts) const {
  // Filled by position, so MaxExpiry and History must keep this order in the settings structs. The
  // V2 call takes the scope first while the spec lists Name first; both are strings, so a swap
  // would still compile.
  const CreateCollectionSettings settings{collection.MaxExpiry, collection.History};
  return managerV2_.CreateCollection(collection.ScopeName, collection.Name, &settings, opts);
}

base::Error CollectionManager::UpdateCollection(const CollectionSpec& collection, const UpdateCollectionOptions* opts) const {
  return managerV2_.UpdateCollection(collection.ScopeName, collection.Name, {collection.MaxExpiry, collection.History}, opts);
}

}  // namespace plover
