/*
 * Runs the management operations of both facades against a search index provider and converts
 * SearchIndex to and from JSON. A facade method builds a short-lived searchFacadeOps from its
 * controller and scope, which hands the operation runner a lambda under the operation's name. The
 * lambda refuses bad arguments, fills in default options and calls the provider. Operations with
 * one signature at both levels are templates over the facade type, instantiated below;
 * DisallowQuerying, FreezePlan and UnfreezePlan are written out for each facade because their
 * option types differ.
 */
#include "plover/search_index_manager.h"

#include <utility>

#include "base/fields.h"
#include "plover/error_records.h"
#include "plover/mgmt_rest.h"
#include "plover/runner.h"
#include "plover/search_index_provider.h"

namespace plover {

namespace {

// The JSON form of SearchIndex. The two conversions below copy by position, MarshalJSON in this
// struct's member order and UnmarshalJSON in that of SearchIndex, so both orders must stay the
// same. Swapping Name and SourceName in just one of them would still compile and silently exchange
// their values.
struct jsonSearchIndex {
  std::string UUID;
  std::string Name;
  std::string SourceName;
  std::string Type;
  std::optional<JsonObjectMap> Params;
  std::string SourceUUID;
  std::optional<JsonObjectMap> SourceParams;
  std::string SourceType;
  std::optional<JsonObjectMap> PlanParams;
  static constexpr std::string_view kGoName = "plover.jsonSearchIndex";
  // Keeps the key order that SearchIndex::MarshalJSON promises. A new member needs an entry here
  // and a place in both positional conversions.
  static constexpr auto kFields = std::make_tuple(
      base::F("UUID", &jsonSearchIndex::UUID, "uuid"), base::F("Name", &jsonSearchIndex::Name, "name"),
      base::F("SourceName", &jsonSearchIndex::SourceName, "sourceName"),
      base::F("Type", &jsonSearchIndex::Type, "type"), base::F("Params", &jsonSearchIndex::Params, "params"),
      base::F("SourceUUID", &jsonSearchIndex::SourceUUID, "sourceUUID"),
      base::F("SourceParams", &jsonSearchIndex::SourceParams, "sourceParams"),
      base::F("SourceType", &jsonSearchIndex::SourceType, "sourceType"),
      base::F("PlanParams", &jsonSearchIndex::PlanParams, "planParams"));
};

using siProv = std::shared_ptr<searchIndexProvider>;
using search_index_detail::checkIndexName;

// The twelve operations of either facade; scope is none at cluster level.
struct searchFacadeOps {
  // Held by reference, so this object must not outlive what it refers to; the callers below use it
  // only as a temporary within one expression.
  const providerController<siProv>& controller;
  const keyspace* scope;

  base::Result<std::vector<SearchIndex>> GetAllIndexes(const GetAllSearchIndexOptions* opts) const {
    // The lambda may capture by reference because the call blocks until the reply is read.
    return autoOpControl<std::vector<SearchIndex>>(controller, "manager_search_get_all_indexes", [&](siProv& p) {
      return p->GetAllIndexes(scope, optionsOrDefaults(opts));
    });
  }
  base::Result<SearchIndex> GetIndex(const std::string& name, const GetSearchIndexOptions* opts) const {
    // The lambda spells out its return type because its two returns differ: one gives a
    // std::unexpected, the other the provider's result.
    return autoOpControl<SearchIndex>(controller, "manager_search_get_index",
                                      [&](siProv& p) -> base::Result<SearchIndex> {
                                        // Checked inside the lambda, hence only once a provider
                                        // has been had: with no provider and an empty name the
                                        // caller sees the provider's error, not the one about the
                                        // name.
                                        if (base::Error err = checkIndexName(name)) return std::unexpected(err);
                                        return p->GetIndex(scope, name, optionsOrDefaults(opts));
                                      });
  }
  base::Error UpsertIndex(const SearchIndex& index, const UpsertSearchIndexOptions* opts) const {
    return autoOpControlErrorOnly(controller, "manager_search_upsert_index", [&](siProv& p) {
      // Name goes before type, so a definition lacking both is refused for its name. An empty UUID
      // is let through, since it marks a definition that creates an index.
      if (index.Name.empty()) return makeInvalidArgumentsError("index name cannot be empty");
      if (index.Type.empty()) return makeInvalidArgumentsError("index type cannot be empty");
      return p->UpsertIndex(scope, index, optionsOrDefaults(opts));
    });
  }
  base::Result<std::vector<nlohmann::json>> AnalyzeDocument(const std::string& name, const nlohmann::json& doc,
                                                            const AnalyzeDocumentOptions* opts) const {
    return autoOpControl<std::vector<nlohmann::json>>(
        controller, "manager_search_analyze_document",
        [&](siProv& p) -> base::Result<std::vector<nlohmann::json>> {
          if (base::Error err = checkIndexName(name)) return std::unexpected(err);
          // The document is not examined here; a JSON null goes to the provider like any other
          // value.
          return p->AnalyzeDocument(scope, name, doc, optionsOrDefaults(opts));
        });
  }
  base::Result<uint64_t> GetIndexedDocumentsCount(const std::string& name,
                                                  const GetIndexedDocumentsCountOptions* opts) const {
    return autoOpControl<uint64_t>(controller, "manager_search_get_indexed_documents_count",
                                   [&](siProv& p) -> base::Result<uint64_t> {
                                     if (base::Error err = checkIndexName(name)) return std::unexpected(err);
                                     return p->GetIndexedDocumentsCount(scope, name, optionsOrDefaults(opts));
                                   });
  }
  // The operations that name an index and give only an error.
  template <class O>
  base::Error Named(std::string_view opName, const std::string& name, const O* opts,
                    base::Error (searchIndexProvider::*method)(const keyspace*, const std::string&, const O&)) const {
    // O is deduced from opts and from method, and the two must agree. Passing
    // DropSearchIndexOptions together with PauseIngest therefore fails to compile instead of
    // sending the wrong record.
    return autoOpControlErrorOnly(controller, opName, [&](siProv& p) {
      if (base::Error err = checkIndexName(name)) return err;
      // A shared_ptr has no ->* operator, so the provider is dereferenced before the member
      // pointer is applied.
      return ((*p).*method)(scope, name, optionsOrDefaults(opts));
    });
  }
};

// Reaches the concrete manager's controller and scope without a virtual call. The downcast holds
// only if the facade object really is an F, that is, if F derives from searchIndexOps of F itself.
template <class F>
searchFacadeOps ops(const searchIndexOps<F>& facade) {
  const F& f = static_cast<const F&>(facade);
  return {f.controller(), f.searchScope()};
}

// The cluster-level DisallowQuerying, FreezePlan and UnfreezePlan take the querying options and
// hand on a copy in their own record.
template <class O>
const O* asOwnOptions(const AllowQueryingSearchIndexOptions* given, O& own) {
  // Null stays null, so that Named still applies the defaults.
  if (!given) return nullptr;
  // Assigns the common base, which holds every option there is: timeout, retry strategy, parent
  // span and context. A field added to a derived record alone would not be carried over here.
  static_cast<searchIndexOpOptions&>(own) = *given;
  return &own;
}

}  // namespace

void SearchIndex::MarshalJSON(base::JsonWriter& w) const {
  const jsonSearchIndex j{UUID, Name, SourceName, Type, Params, SourceUUID, SourceParams, SourceType, PlanParams};
  base::MarshalTo(w, j);
}

base::Result<void> SearchIndex::UnmarshalJSON(std::string_view raw) {
  // Decoding into a fresh local keeps both promises of the header. A failed decode returns before
  // *this is touched, and a missing key leaves the local's default, so reading {"type":"t"} into
  // an index named "i" clears the name.
  jsonSearchIndex j;
  if (base::Result<void> r = base::Unmarshal(raw, j); !r) return r;
  *this = SearchIndex{std::move(j.UUID),         std::move(j.Name),       std::move(j.SourceName),
                      std::move(j.Type),         std::move(j.Params),     std::move(j.SourceUUID),
                      std::move(j.SourceParams), std::move(j.SourceType), std::move(j.PlanParams)};
  return {};
}

template <class F>
base::Result<std::vector<SearchIndex>> searchIndexOps<F>::GetAllIndexes(const GetAllSearchIndexOptions* opts) const {
  return ops(*this).GetAllIndexes(opts);
}
template <class F>
base::Result<SearchIndex> searchIndexOps<F>::GetIndex(const std::string& indexName,
                                                      const GetSearchIndexOptions* opts) const {
  return ops(*this).GetIndex(indexName, opts);
}
template <class F>
base::Error searchIndexOps<F>::UpsertIndex(const SearchIndex& index, const UpsertSearchIndexOptions* opts) const {
  return ops(*this).UpsertIndex(index, opts);
}
template <class F>
base::Error searchIndexOps<F>::DropIndex(const std::string& indexName, const DropSearchIndexOptions* opts) const {
  // The provider member pointer selects the operation; the string is only the name it is reported
  // under, so the two have to be kept in step by hand.
  return ops(*this).Named("manager_search_drop_index", indexName, opts, &searchIndexProvider::DropIndex);
}
template <class F>
base::Result<std::vector<nlohmann::json>> searchIndexOps<F>::AnalyzeDocument(const std::string& indexName,
                                                                            const nlohmann::json& document,
                                                                            const AnalyzeDocumentOptions* opts) const {
  return ops(*this).AnalyzeDocument(indexName, document, opts);
}
template <class F>
base::Result<uint64_t> searchIndexOps<F>::GetIndexedDocumentsCount(const std::string& indexName,
                                                                   const GetIndexedDocumentsCountOptions* opts) const {
  return ops(*this).GetIndexedDocumentsCount(indexName, opts);
}
template <class F>
base::Error searchIndexOps<F>::PauseIngest(const std::string& indexName,
                                           const PauseIngestSearchIndexOptions* opts) const {
  return ops(*this).Named("manager_search_pause_ingest", indexName, opts, &searchIndexProvider::PauseIngest);
}
template <class F>
base::Error searchIndexOps<F>::ResumeIngest(const std::string& indexName,
                                            const ResumeIngestSearchIndexOptions* opts) const {
  return ops(*this).Named("manager_search_resume_ingest", indexName, opts, &searchIndexProvider::ResumeIngest);
}
template <class F>
base::Error searchIndexOps<F>::AllowQuerying(const std::string& indexName,
                                             const AllowQueryingSearchIndexOptions* opts) const {
  return ops(*this).Named("manager_search_allow_querying", indexName, opts, &searchIndexProvider::AllowQuerying);
}

// The member templates are defined only in this file, so other files link against these two
// instantiations; a third facade type would need a line of its own. They must come after the
// definitions, because an explicit instantiation covers only the members already defined at that
// point.
template class searchIndexOps<SearchIndexManager>;
template class searchIndexOps<ScopeSearchIndexManager>;

base::Error SearchIndexManager::DisallowQuerying(const std::string& indexName,
                                                 const AllowQueryingSearchIndexOptions* opts) const {
  // Must live until the call returns, since Named gets a pointer to it. It stays unused when opts
  // is null.
  DisallowQueryingSearchIndexOptions own;
  return ops(*this).Named("manager_search_disallow_querying", indexName,
                                                      asOwnOptions(opts, own), &searchIndexProvider::DisallowQuerying);
}
base::Error SearchIndexManager::FreezePlan(const std::string& indexName,
                                           const AllowQueryingSearchIndexOptions* opts) const {
  // Gives Named the record type that the provider's FreezePlan takes, which opts does not have.
  FreezePlanSearchIndexOptions own;
  return ops(*this).Named("manager_search_freeze_plan", indexName,
                                                      asOwnOptions(opts, own), &searchIndexProvider::FreezePlan);
}
base::Error SearchIndexManager::UnfreezePlan(const std::string& indexName,
                                             const AllowQueryingSearchIndexOptions* opts) const {
  UnfreezePlanSearchIndexOptions own;
  return ops(*this).Named("manager_search_unfreeze_plan", indexName,
                                                      asOwnOptions(opts, own), &searchIndexProvider::UnfreezePlan);
}

// At scope level the options already have the provider's own type, so they are passed on without a
// copy.
base::Error ScopeSearchIndexManager::DisallowQuerying(const std::string& indexName,
                                                      const DisallowQueryingSearchIndexOptions* opts) const {
  return ops(*this).Named("manager_search_disallow_querying", indexName, opts,
                                                                &searchIndexProvider::DisallowQuerying);
}
base::Error ScopeSearchIndexManager::FreezePlan(const std::string& indexName,
                                                const FreezePlanSearchIndexOptions* opts) const {
  return ops(*this).Named("manager_search_freeze_plan", indexName, opts,
                                                                &searchIndexProvider::FreezePlan);
}
base::Error ScopeSearchIndexManager::UnfreezePlan(const std::string& indexName,
                                                  const UnfreezePlanSearchIndexOptions* opts) const {
  return ops(*this).Named("manager_search_unfreeze_plan", indexName, opts,
                                                                &searchIndexProvider::UnfreezePlan);
}

}  // namespace plover
