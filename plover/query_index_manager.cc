/*
 * Checks the arguments of query index operations and passes them on to a queryIndexProvider, at
 * cluster level by bucket name and at collection level by the manager's own collection. Each
 * method hands a lambda to the operation runner, which supplies the provider; the lambda settles
 * the options, runs its checks and then makes a single provider call. The first check that fails
 * ends the lambda, so that call is not made. Both levels use the same operation names, and the
 * provider tells them apart by its first argument: null from the cluster level, a collection
 * pointer from the other.
 */
#include "plover/query_index_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "plover/error_records.h"
#include "plover/mgmt_rest.h"
#include "plover/runner.h"

namespace plover {

namespace {

using qiProv = std::shared_ptr<queryIndexProvider>;

// A default-constructed base::Error means success, so callers can test the result directly in an
// if. Only emptiness is tested here; a name holding a backquote passes and is left to the
// provider.
base::Error checkQueryIndexName(const std::string& indexName) {
  return indexName.empty() ? makeInvalidArgumentsError("an invalid index name was specified") : base::Error{};
}

// Counts the keys without looking into them: {} is refused, while {"city", ""} passes and goes on
// to the provider.
base::Error checkKeys(const std::vector<std::string>& keys) {
  return keys.empty() ? makeInvalidArgumentsError("you must specify at least one index-key to index") : base::Error{};
}

// At cluster level a scope names nothing without its collection, and the reverse.
template <class O>
base::Error checkPairing(const O& o) {
  // With ScopeName "s1" and no CollectionName this branch refuses; with only CollectionName "c1"
  // the next one does.
  if (!o.ScopeName.empty() && o.CollectionName.empty())
    return makeInvalidArgumentsError("if scope is set then collection must be set");
  if (!o.CollectionName.empty() && o.ScopeName.empty())
    return makeInvalidArgumentsError("if collection is set then scope must be set");
  // Reached when both names are set, or when neither is, which means the bucket itself.
  return {};
}

// A template rather than a function on queryIndexOpOptions, because WatchQueryIndexOptions does
// not derive from that record and only happens to have the same two fields. Either name alone is
// enough for a refusal, even if it matches the manager's own collection.
template <class O>
base::Error checkNoKeyspace(const O& o) {
  if (!o.ScopeName.empty() || !o.CollectionName.empty())
    return makeInvalidArgumentsError("cannot use scope or collection with collection query index manager");
  return {};
}

}  // namespace

// ---- Cluster level.

base::Error QueryIndexManager::CreateIndex(const std::string& bucketName, const std::string& indexName,
                                           const std::vector<std::string>& keys,
                                           const CreateQueryIndexOptions* opts) const {
  // The lambda captures by reference, which works because the call blocks until the operation is
  // done, so the caller's arguments outlive it.
  return autoOpControlErrorOnly(controller(), "manager_query_create_index", [&](qiProv& p) -> base::Error {
    // opts may be null, so the checks and the provider call must read o and not opts.
    const CreateQueryIndexOptions& o = optionsOrDefaults(opts);
    // The order decides which error the caller sees: an empty name together with no keys reports
    // the name.
    if (base::Error err = checkQueryIndexName(indexName)) return err;
    if (base::Error err = checkKeys(keys)) return err;
    if (base::Error err = checkPairing(o)) return err;
    return p->CreateIndex(nullptr, bucketName, indexName, keys, o);
  });
}

// Takes no index name to check: the optional one travels in CustomName, where empty is a legal
// value meaning the server's own primary index name.
base::Error QueryIndexManager::CreatePrimaryIndex(const std::string& bucketName,
                                                  const CreatePrimaryQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_create_primary_index", [&](qiProv& p) -> base::Error {
    const CreatePrimaryQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkPairing(o)) return err;
    return p->CreatePrimaryIndex(nullptr, bucketName, o);
  });
}

base::Error QueryIndexManager::DropIndex(const std::string& bucketName, const std::string& indexName,
                                         const DropQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_drop_index", [&](qiProv& p) -> base::Error {
    const DropQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkQueryIndexName(indexName)) return err;
    if (base::Error err = checkPairing(o)) return err;
    return p->DropIndex(nullptr, bucketName, indexName, o);
  });
}

base::Error QueryIndexManager::DropPrimaryIndex(const std::string& bucketName,
                                                const DropPrimaryQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_drop_primary_index", [&](qiProv& p) -> base::Error {
    const DropPrimaryQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkPairing(o)) return err;
    return p->DropPrimaryIndex(nullptr, bucketName, o);
  });
}

base::Result<std::vector<QueryIndex>> QueryIndexManager::GetAllIndexes(const std::string& bucketName,
                                                                       const GetAllQueryIndexesOptions* opts) const {
  // No return type is spelled out since the lambda has a single return and takes the provider's
  // result type. Adding an early error return would require one, as in BuildDeferredIndexes.
  return autoOpControl<std::vector<QueryIndex>>(controller(), "manager_query_get_all_indexes", [&](qiProv& p) {
    return p->GetAllIndexes(nullptr, bucketName, optionsOrDefaults(opts));
  });
}

base::Result<std::vector<std::string>> QueryIndexManager::BuildDeferredIndexes(
    const std::string& bucketName, const BuildDeferredQueryIndexOptions* opts) const {
  // The explicit return type is needed because the two returns differ: a std::unexpected on
  // refusal and the provider's result otherwise. Both convert to base::Result.
  return autoOpControl<std::vector<std::string>>(
      controller(), "manager_query_build_deferred_indexes", [&](qiProv& p) -> base::Result<std::vector<std::string>> {
        const BuildDeferredQueryIndexOptions& o = optionsOrDefaults(opts);
        if (base::Error err = checkPairing(o)) return std::unexpected(std::move(err));
        return p->BuildDeferredIndexes(nullptr, bucketName, o);
      });
}

base::Error QueryIndexManager::WatchIndexes(const std::string& bucketName, const std::vector<std::string>& watchList,
                                            base::Duration timeout, const WatchQueryIndexOptions* opts) const {
  // An empty watchList is not refused here, since WatchPrimary can still give the watch something
  // to wait for. The timeout goes as its own argument because the watch options have no such
  // field.
  return autoOpControlErrorOnly(controller(), "manager_query_watch_indexes", [&](qiProv& p) -> base::Error {
    const WatchQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkPairing(o)) return err;
    return p->WatchIndexes(nullptr, bucketName, watchList, timeout, o);
  });
}

// ---- Collection level.

base::Error CollectionQueryIndexManager::CreateIndex(const std::string& indexName,
                                                     const std::vector<std::string>& keys,
                                                     const CreateQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_create_index", [&](qiProv& p) -> base::Error {
    const CreateQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkQueryIndexName(indexName)) return err;
    if (base::Error err = checkKeys(keys)) return err;
    // Runs last, so a call with no keys and a ScopeName set reports the missing keys.
    if (base::Error err = checkNoKeyspace(o)) return err;
    // The provider gets a borrowed raw pointer; collection_ keeps the collection alive, so the
    // manager must outlive the call.
    return p->CreateIndex(collection_.get(), "", indexName, keys, o);
  });
}

base::Error CollectionQueryIndexManager::CreatePrimaryIndex(const CreatePrimaryQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_create_primary_index", [&](qiProv& p) -> base::Error {
    const CreatePrimaryQueryIndexOptions& o = optionsOrDefaults(opts);
    // The keyspace is fixed by collection_, so the options may not name another; CustomName goes
    // through unchecked.
    if (base::Error err = checkNoKeyspace(o)) return err;
    return p->CreatePrimaryIndex(collection_.get(), "", o);
  });
}

base::Error CollectionQueryIndexManager::DropIndex(const std::string& indexName,
                                                   const DropQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_drop_index", [&](qiProv& p) -> base::Error {
    const DropQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkQueryIndexName(indexName)) return err;
    if (base::Error err = checkNoKeyspace(o)) return err;
    return p->DropIndex(collection_.get(), "", indexName, o);
  });
}

base::Error CollectionQueryIndexManager::DropPrimaryIndex(const DropPrimaryQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_drop_primary_index", [&](qiProv& p) -> base::Error {
    const DropPrimaryQueryIndexOptions& o = optionsOrDefaults(opts);
    if (base::Error err = checkNoKeyspace(o)) return err;
    return p->DropPrimaryIndex(collection_.get(), "", o);
  });
}

base::Result<std::vector<QueryIndex>> CollectionQueryIndexManager::GetAllIndexes(
    const GetAllQueryIndexesOptions* opts) const {
  return autoOpControl<std::vector<QueryIndex>>(
      controller(), "manager_query_get_all_indexes", [&](qiProv& p) -> base::Result<std::vector<QueryIndex>> {
        const GetAllQueryIndexesOptions& o = optionsOrDefaults(opts);
        // A refusal has to be wrapped, since the lambda returns a Result; err is local to the if
        // and can be moved out.
        if (base::Error err = checkNoKeyspace(o)) return std::unexpected(std::move(err));
        return p->GetAllIndexes(collection_.get(), "", o);
      });
}

base::Result<std::vector<std::string>> CollectionQueryIndexManager::BuildDeferredIndexes(
    const BuildDeferredQueryIndexOptions* opts) const {
  return autoOpControl<std::vector<std::string>>(
      controller(), "manager_query_build_deferred_indexes", [&](qiProv& p) -> base::Result<std::vector<std::string>> {
        const BuildDeferredQueryIndexOptions& o = optionsOrDefaults(opts);
        if (base::Error err = checkNoKeyspace(o)) return std::unexpected(std::move(err));
        return p->BuildDeferredIndexes(collection_.get(), "", o);
      });
}

base::Error CollectionQueryIndexManager::WatchIndexes(const std::vector<std::string>& watchList,
                                                      base::Duration timeout,
                                                      const WatchQueryIndexOptions* opts) const {
  return autoOpControlErrorOnly(controller(), "manager_query_watch_indexes", [&](qiProv& p) -> base::Error {
    const WatchQueryIndexOptions& o = optionsOrDefaults(opts);
    // Only the keyspace fields are checked; watchList, timeout and WatchPrimary reach the provider
    // as given.
    if (base::Error err = checkNoKeyspace(o)) return err;
    return p->WatchIndexes(collection_.get(), "", watchList, timeout, o);
  });
}

}  // namespace plover
